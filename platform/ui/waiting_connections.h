// Connections that have not sent their request yet, least recently heard
// from first, and which one gives way when a new connection comes over a
// limit. A server holds only so many of them (in all and per peer address)
// so that idle sockets cannot use up its descriptors; rather than turning
// the newcomer away, one that has never sent a byte goes first, then the
// one quiet longest, so that a browser's request (which starts as it
// connects, and may take a TLS handshake's round trips to finish) gets in
// however many idle sockets a flood keeps reopening. Plain C++ for the
// servers' event-loop threads; one thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

template <class Key>
class WaitingConnections {
public:
    // total: connections waiting in all; perPeer: of those, from one peer.
    WaitingConnections(size_t total, size_t perPeer) : total_(total), perPeer_(perPeer) {}

    size_t Count() const { return order_.size(); }
    size_t CountOf(const std::string& peer) const {
        auto it = perPeerCount_.find(peer);
        return it == perPeerCount_.end() ? 0 : it->second;
    }
    bool Holds(const Key& key) const { return where_.count(key) != 0; }

    // A connection accepted: heard from now.
    void Add(const Key& key, const std::string& peer) {
        if (Holds(key)) return;
        order_.push_back({key, peer, false});
        where_[key] = std::prev(order_.end());
        ++perPeerCount_[peer];
    }
    // Bytes came from it: it is the most recently heard from.
    void Heard(const Key& key) {
        auto it = where_.find(key);
        if (it == where_.end()) return;
        it->second->spoke = true;
        order_.splice(order_.end(), order_, it->second);
    }
    // It sent its request, or went: no longer waiting. False when it was not.
    bool Remove(const Key& key) {
        auto it = where_.find(key);
        if (it == where_.end()) return false;
        auto count = perPeerCount_.find(it->second->peer);
        if (--count->second == 0) perPeerCount_.erase(count);
        order_.erase(it->second);
        where_.erase(it);
        return true;
    }

    // Before a connection from peer is added: the one that must give way
    // for it, if a limit is reached (the peer's own, if that limit is the
    // one reached). One that never sent a byte goes first, else the one
    // quiet longest; one found talking now (talking answers for bytes that
    // came but were not read yet) counts as just heard from and is passed
    // over; when all are talking the quietest of them goes all the same.
    // The caller removes and closes it.
    std::optional<Key> GiveWay(const std::string& peer, const std::function<bool(const Key&)>& talking) {
        const bool peerFull = CountOf(peer) >= perPeer_;
        if (!peerFull && Count() < total_) return std::nullopt;
        return Quietest(peerFull ? &peer : nullptr, talking);
    }
    // The one that gives way when the server's own limit (of every
    // connection it holds, waiting or not) is reached: as GiveWay, among
    // all of them or only peer's; nullopt when none waits.
    std::optional<Key> Quietest(const std::string* peer, const std::function<bool(const Key&)>& talking) {
        std::vector<Key> candidates;
        for (const Entry& e : order_)
            if (!peer || e.peer == *peer) candidates.push_back(e.key);
        if (candidates.empty()) return std::nullopt;
        for (const bool spoken : {false, true})
            for (const Key& key : candidates) {
                auto it = where_.find(key);
                if (it->second->spoke != spoken) continue;
                if (!talking || !talking(key)) return key;
                Heard(key);
            }
        return candidates.front();
    }

private:
    struct Entry {
        Key key;
        std::string peer;
        bool spoke = false;  // a byte came from it since it was accepted
    };
    size_t total_, perPeer_;
    std::list<Entry> order_;  // least recently heard from first
    std::map<Key, typename std::list<Entry>::iterator> where_;
    std::map<std::string, size_t> perPeerCount_;
};
