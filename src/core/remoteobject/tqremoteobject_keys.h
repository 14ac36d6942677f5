/*
 * Binds a bool, int or TqString member to a configuration key and keeps it current from two
 * sources. Under mutex_ the member is filled from the merged documents and an entry is stored
 * whose apply closure refreshes it on later reloads and queues the change callback. Outside the
 * lock, a per-key signal delivers values that other processes publish. Those values are converted
 * on the signal's thread but written on the object's thread through ipcUpdateConfig.
 */
#pragma once

// Template members of TqRemoteObject that bind configuration keys to members and take single
// values from other processes; included at the end of tqremoteobject.h.

#include "core/remoteobject/tqremoteobject.h"

#include <functional>
#include <type_traits>
#include <utility>

template <typename T, typename F>
void TqRemoteObject::ipcRegisterConfigT(T& member, const TqString& key, const std::type_identity_t<T>& def,
                                        F onChange) {
    static_assert(std::is_same_v<T, bool> || std::is_same_v<T, int> || std::is_same_v<T, TqString>,
                  "a bound member is a bool, an int or a TqString");
    std::function<void(const T&)> callback(std::move(onChange));
    T* target = &member;
    std::shared_ptr<tq::ipc::Signal<unsigned long, TqString>> channel;
    {
        TqMutexLocker lock(&mutex_);
        const bool secret = isSecretKey_locked_(key);
        member = configValueFromDocs_<T>(mergedDoc_, key, def);
        // A secret key whose merged value is missing or equals the mask text keeps the default, so
        // the mask is never loaded as a real value.
        if (secret && !holdsExplicitSecret_locked_(key))
            member = def;

        RegisteredConfigEntry entry;
        entry.key = key;
        entry.fullName = buildFullName(sys_, registry_.object, key);
        entry.defaultValue = TqJsonValue(def);
        // Runs under mutex_ during reloads. The callback is only queued into pending, for the
        // caller to run after the lock is released, as setConfigRootDirectory does.
        entry.apply = [this, target, key, def, callback, secret](CallbackList& pending) {
            if (secret && !holdsExplicitSecret_locked_(key))
                return;
            const T value = configValueFromDocs_<T>(mergedDoc_, key, def);
            if (*target == value)
                return;
            *target = value;
            if (callback)
                pending.push_back([callback, value] { callback(value); });
        };
        registeredConfigs_[entry.fullName] = std::move(entry);

        channel = ensureConfigSignal_(TqString("__cfg__|") + key);
        // Other processes see the new default at once.
        publishConfig_locked_();
    }

    tq::ipc::detail::ScopedSubscriberObject subscriber(registry_.object);
    TqRemoteObject* self = this;
    // alive_ is captured by value so the handler can tell the object is gone. Messages carrying
    // this instance's own instanceId_ are ignored.
    auto handler = [self, alive = alive_, key, target](unsigned long senderId, TqString text) {
        if (!alive->load(std::memory_order_relaxed) || senderId == self->instanceId_)
            return;
        T value{};
        if constexpr (std::is_same_v<T, TqString>) {
            value = std::move(text);
        } else if (!receivedTextToValue_<T>(text, value)) {
            logDroppedKeyValue_(self->registry_.object, key, text);
            return;
        }
        self->runOnObjectThread_([self, alive, senderId, key, target, value] {
            // alive is checked again because the object may go away between delivery and the
            // posted task; an unchanged value makes no update and no notification.
            if (!alive->load(std::memory_order_relaxed) || *target == value)
                return;
            self->ipcUpdateConfig<T>(key, value, ConfigSavePolicy::SaveNoPublish);
            self->remoteConfigValueReceived(senderId, key);
        });
    };
    // Only values published from now on: one written before the binding is not this run's.
    auto subscription = channel->connect(std::move(handler), false, 0);
    storeIpcSubscription_(std::move(subscription));
}
