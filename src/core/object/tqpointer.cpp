#include "core/object/tqpointer.h"

#include "core/object/tqobject.h"

namespace tq::detail {

std::map<TqObject*, std::shared_ptr<TqPointerControl>>& tqPointerRegistry_() {
    static auto* registry = new std::map<TqObject*, std::shared_ptr<TqPointerControl>>();
    return *registry;
}

std::mutex& tqPointerRegistryMutex_() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<TqPointerControl> tqPointerControlFor_(TqObject* object) {
    if (!object)
        return nullptr;
    // A block registered for a dead address would never be cleared and would later hand out the
    // next object built there; such a request gets a block that reads null.
    if (!TqObject::isLive(object))
        return std::make_shared<TqPointerControl>(nullptr);
    std::shared_ptr<TqPointerControl> control;
    {
        std::lock_guard<std::mutex> lock(tqPointerRegistryMutex_());
        auto& registry = tqPointerRegistry_();
        auto it = registry.find(object);
        if (it != registry.end())
            return it->second;
        control = std::make_shared<TqPointerControl>(object);
        registry.emplace(object, control);
    }
    // Connected after the registry mutex is released: the mutex and the object's connection lock
    // are never held together.
    std::weak_ptr<TqPointerControl> weak = control;
    auto* slot = new SlotFunction<>([weak, object] {
        std::shared_ptr<TqPointerControl> block = weak.lock();
        if (block)
            block->object.store(nullptr, std::memory_order_release);
        std::lock_guard<std::mutex> lock(tqPointerRegistryMutex_());
        auto& registry = tqPointerRegistry_();
        auto it = registry.find(object);
        if (it != registry.end() && (!block || it->second == block))
            registry.erase(it);
    });
    object->addConnection<void>(TqObject::createSignalKey(&TqObject::destroyed), slot, ConnectionType::Direct);
    return control;
}

} // namespace tq::detail
