#include "agent/orvexvpnagent.h"

#include "core/loop/tqatomicthread.h"
#include "core/threads/tqrunnable.h"
#include "core/types/tqjsondocument.h"

#include <memory>
#include <set>
#include <utility>

// Large control texts, peer lists above all, read on meshPeerListPool_ rather than on the agent's
// thread, where packets would wait meanwhile. A list of a thousand devices with new bundles costs
// hundreds of milliseconds to parse, check and index; what is left for the agent's thread is
// swapping the results in.

void OrvexVpnAgent::MeshPeerListJob_::run() {
    message = OrvexControlMessages::parse(text);
    if (OrvexControlMessages::classify(message) != OrvexControlMessages::Kind::PeerList)
        return;
    TqJsonValue* listed = message.contains("peers") ? &message["peers"] : nullptr;
    if (!listed || !listed->isArray())
        return;
    peerList = true;
    peers = listed->takeArray();
    message.remove("peers");
    hotspot = OrvexControlMessages::text(message, "hotspot").trimmed();
    target = hotspot.isEmpty() ? activeHotspot : hotspot;
    if (target.isEmpty())
        return;
    const TqString cacheKey = target.trimmed();
    const auto own = assignments.find(cacheKey);
    verified = OrvexMeshOfflineCacheStore::filterVerifiedPeers(
        peers, cacheKey, own != assignments.end() ? own->second : OrvexMeshOfflineLocalAssignment());
    // Written through a value that holds the list for a moment, so the list is not copied.
    TqJsonValue holder(std::move(verified));
    TqJsonDocument().generateJson(holder, verifiedText, false, 0, TqString());
    verified = holder.takeArray();
    directory.rebuild(peers, ownClientId);
}

void OrvexVpnAgent::receiveControlText_(TqString const& message) {
    // The server's messages are handled in the order it sent them: a text that comes while a large
    // one is read off the thread waits behind it (a relayed handshake may need the peer just listed).
    if (meshPeerListJobsInFlight_ > 0 || !meshControlBacklog_.empty()) {
        queueControlText_(message);
        return;
    }
    handleControlText_(message);
}

void OrvexVpnAgent::queueControlText_(TqString const& message) {
    MeshControlText_ entry{message, wsConnectionSerial_, false, TqString()};
    // Only large texts are worth dropping for a newer one; the scan costs about as much as taking
    // the text in.
    if (message.size() >= meshPeerListOffThreadBytes_)
        entry.peerList = OrvexControlMessages::peekPeerList(message, entry.hotspot);
    std::size_t waiting = meshControlBacklog_.size();
    const auto fits = [&] {
        return meshControlBacklogBytes_ + entry.text.size() <= meshControlBacklogMaxBytes_ &&
               waiting < meshControlBacklogMaxTexts_;
    };
    std::size_t dropped = 0;
    const auto drop = [&](MeshControlText_ const& text) {
        meshControlBacklogBytes_ -= text.text.size();
        --waiting;
        ++dropped;
    };
    if (!fits() && entry.peerList) {
        // A server that sends faster than lists are read: only the newest list of each hotspot is
        // worth reading (a list replaces the one before), and then the oldest lists go until the
        // new one fits.
        std::set<TqString> newer{entry.hotspot};
        std::deque<MeshControlText_> kept;
        for (auto text = meshControlBacklog_.rbegin(); text != meshControlBacklog_.rend(); ++text) {
            if (text->peerList && !newer.insert(text->hotspot).second)
                drop(*text);
            else
                kept.push_front(std::move(*text));
        }
        meshControlBacklog_.clear();
        for (MeshControlText_& text : kept) {
            if (!fits() && text.peerList)
                drop(text);
            else
                meshControlBacklog_.push_back(std::move(text));
        }
    }
    if (fits()) {
        meshControlBacklogBytes_ += entry.text.size();
        meshControlBacklog_.push_back(std::move(entry));
    } else {
        ++dropped;
    }
    if (dropped > 0)
        logLimited_(controlTextDropLogLimit_,
                    "Dropped " + TqString::number(static_cast<unsigned long long>(dropped)) +
                        " waiting control text(s): more than " +
                        TqString::number(static_cast<unsigned long long>(meshControlBacklogMaxBytes_)) + " bytes or " +
                        TqString::number(static_cast<unsigned long long>(meshControlBacklogMaxTexts_)) +
                        " texts wait behind a peer list being read");
}

void OrvexVpnAgent::endControlTexts_() {
    ++wsConnectionSerial_;
    if (meshControlBacklog_.empty())
        return;
    const std::size_t dropped = meshControlBacklog_.size();
    meshControlBacklog_.clear();
    meshControlBacklogBytes_ = 0;
    logLimited_(endedTextDropLogLimit_, "Dropped " + TqString::number(static_cast<unsigned long long>(dropped)) +
                                            " control text(s) of an ended connection");
}

std::shared_ptr<OrvexVpnAgent::MeshPeerListJob_> OrvexVpnAgent::prepareMeshPeerListJob_(TqString const& message) {
    auto job = std::make_shared<MeshPeerListJob_>();
    job->ticket = ++meshPeerListTickets_;
    job->connection = wsConnectionSerial_;
    job->text = message;
    job->activeHotspot = activeMeshHotspot_();
    job->ownClientId = clientId_;
    job->assignments = meshOfflineLocalAssignments_;
    job->assignmentGeneration = meshOfflineAssignmentGeneration_;
    return job;
}

bool OrvexVpnAgent::startMeshPeerListJob_(TqString const& message) {
    if (!meshPeerListPool_ || shuttingDown_.load(std::memory_order_acquire))
        return false;
    std::shared_ptr<MeshPeerListJob_> job = prepareMeshPeerListJob_(message);
    tq::atomic::Thread* home = thread();
    // The job reaches the agent only through its own thread, and only while the agent lives; the
    // destructor waits for the pool, so a job never outlives the agent's members it was given.
    auto* runnable = new TqCallableRunnable<std::function<void()>>(
        std::function<void()>([this, job, home, alive = agentAlive_, hook = meshPeerListJobHook_] {
            if (!alive->load(std::memory_order_acquire))
                return;
            if (hook)
                hook();
            job->run();
            if (!home || !tq::atomic::Thread::isLive(home))
                return;
            home->postTaskOnLane(
                [this, job, alive] {
                    if (alive->load(std::memory_order_acquire))
                        finishMeshPeerListJob_(job);
                },
                TqFiberLane::Lane2, TqPostAdmission::Kept);
        }));
    if (!meshPeerListPool_->tryStart(runnable, 0)) {
        delete runnable;
        return false;
    }
    ++meshPeerListJobsInFlight_;
    return true;
}

void OrvexVpnAgent::finishMeshPeerListJob_(std::shared_ptr<MeshPeerListJob_> job) {
    if (meshPeerListJobsInFlight_ > 0)
        --meshPeerListJobsInFlight_;
    if (job->connection == wsConnectionSerial_)
        applyMeshPeerListJob_(*job);
    else
        logLimited_(endedTextDropLogLimit_, TqString("Dropped 1 control text(s) of an ended connection"));
    // The job now holds whatever the agent swapped out: a whole list of the old peers is freed on the
    // pool too.
    if (meshPeerListPool_) {
        auto* runnable =
            new TqCallableRunnable<std::function<void()>>(std::function<void()>([freed = std::move(job)] {}));
        if (!meshPeerListPool_->tryStart(runnable, 0))
            delete runnable;
    }
    while (meshPeerListJobsInFlight_ == 0 && !meshControlBacklog_.empty()) {
        const TqString next = std::move(meshControlBacklog_.front().text);
        meshControlBacklog_.pop_front();
        meshControlBacklogBytes_ -= next.size();
        handleControlText_(next);
    }
}

void OrvexVpnAgent::applyMeshPeerListJob_(MeshPeerListJob_& job) {
    const TqString target = job.hotspot.isEmpty() ? activeMeshHotspot_() : job.hotspot;
    const bool asPrepared = job.peerList && !target.isEmpty() && target == job.target &&
                            !target.trimmed().isEmpty() && job.ownClientId == clientId_ &&
                            job.assignmentGeneration == meshOfflineAssignmentGeneration_;
    if (!asPrepared) {
        if (job.peerList)
            job.message["peers"] = std::move(job.peers);
        dispatchControlMessage_(job.text, job.message);
        return;
    }
    const auto applied = meshPeerListAppliedTicket_.find(target);
    if (applied != meshPeerListAppliedTicket_.end() && applied->second > job.ticket)
        return;
    meshPeerListAppliedTicket_[target] = job.ticket;
    const std::uint64_t devices = job.peers.size();

    // What applyMeshPeerList_ and persistMeshOfflinePeers_ do, with the job's results swapped in.
    job.leftovers.emplace_back(std::move(job.peers));
    std::swap(vpnEndpointDevicesByHotspot_[target], job.leftovers.back());
    const TqString hotspot = target.trimmed();
    const auto input = meshOfflinePeerInput_.find(hotspot);
    if (input != meshOfflinePeerInput_.end()) {
        // Filed now from another list: the next list offered inline is checked afresh.
        job.leftovers.emplace_back(std::move(input->second));
        meshOfflinePeerInput_.erase(input);
    }
    const auto knownText = meshOfflineCachedText_.find(hotspot);
    const bool unchanged = meshOfflineCachedPeers_.contains(hotspot) && knownText != meshOfflineCachedText_.end() &&
                           knownText->second == job.verifiedText;
    job.leftovers.emplace_back(std::move(job.verified));
    std::swap(meshOfflineCachedPeers_[hotspot], job.leftovers.back());
    const auto live = vpnEndpointDevicesByHotspot_.find(hotspot);
    if (live == vpnEndpointDevicesByHotspot_.end() || live->second.empty())
        vpnEndpointDevicesByHotspot_[hotspot] = meshOfflineCachedPeers_[hotspot];
    job.leftoverText = std::move(meshOfflineCachedText_[hotspot]);
    meshOfflineCachedText_[hotspot] = std::move(job.verifiedText);
    fileMeshOfflineCacheEntry_(hotspot, !unchanged);

    if (meshPeerDirectoryReadsListOf_(target))
        replaceMeshPeerDirectory_(&job.directory);
    else
        rebuildMeshPeerDirectory_();
    logLimited_(peerListLogLimit_, "Mesh V2 peer directory received for " + OrvexAgentLog::excerpt(target) + ": " +
                                       TqString::number(static_cast<unsigned long long>(devices)) + " devices");
    rememberPeerListText_(std::move(job.text), job.hotspot.isEmpty() ? activeMeshHotspot_() : job.hotspot, devices);
}
