// Connections that have not sent their request yet, least recently heard
// from first, and which one gives way when a new connection comes over a
// limit. A server holds only so many of them (in all and per peer address)
// so that idle sockets cannot use up its descriptors; rather than turning
// the newcomer away, one that has been quiet for a while makes room.
//
// Every connection first has a short grace to start talking. A browser's
// request begins as it connects, but on a loaded machine its first byte
// can take a while, and a flood that reopens each dropped socket at once
// makes a round of newcomers in far less: were the oldest silent one to go
// regardless, the browser's would soon be it. So only one quiet for longer
// than the grace gives way (one that has never sent a byte first, then the
// one quiet longest); while all are within theirs, the newcomer waits
// beside them, over the limit by at most a further peer's worth. Only a
// flood that fills that too meets the old rule. Plain C++ for the servers'
// event-loop threads; one thread only.
#pragma once

#include <algorithm>
#include <chrono>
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
    using Clock = std::chrono::steady_clock;

    // total: connections waiting in all; perPeer: of those, from one peer;
    // grace: how long a connection may stay quiet before it may give way.
    WaitingConnections(size_t total, size_t perPeer, Clock::duration grace = Clock::duration::zero())
        : total_(total), perPeer_(perPeer), grace_(grace) {}

    size_t Count() const { return order_.size(); }
    size_t CountOf(const std::string& peer) const {
        auto it = perPeerCount_.find(peer);
        return it == perPeerCount_.end() ? 0 : it->second;
    }
    bool Holds(const Key& key) const { return where_.count(key) != 0; }

    // A connection accepted: heard from now.
    void Add(const Key& key, const std::string& peer, Clock::time_point now = Clock::now()) {
        if (Holds(key)) return;
        order_.push_back({key, peer, false, now});
        where_[key] = std::prev(order_.end());
        ++perPeerCount_[peer];
    }
    // Bytes came from it: it is the most recently heard from.
    void Heard(const Key& key, Clock::time_point now = Clock::now()) {
        auto it = where_.find(key);
        if (it == where_.end()) return;
        it->second->spoke = true;
        it->second->heard = now;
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
    // one reached); nullopt: the newcomer is added as it is. Among those
    // quiet past their grace, one that never sent a byte goes first, else
    // the one quiet longest; one found talking now (talking answers for
    // bytes that came but were not read yet) counts as just heard from and
    // is passed over. With none past its grace the newcomer waits beside
    // them while the overflow allows; beyond it the quietest goes all the
    // same, talking or in its grace. The caller removes and closes it.
    std::optional<Key> GiveWay(const std::string& peer, const std::function<bool(const Key&)>& talking,
                               Clock::time_point now = Clock::now()) {
        const bool peerFull = CountOf(peer) >= perPeer_;
        if (!peerFull && Count() < total_) return std::nullopt;
        const std::string* among = peerFull ? &peer : nullptr;
        if (std::optional<Key> quiet = Pick(among, talking, now, true)) return quiet;
        if (CountOf(peer) < perPeer_ + Overflow() && Count() < total_ + Overflow()) return std::nullopt;
        return Pick(among, talking, now, false);
    }
    // The one that gives way when the server's own limit (of every
    // connection it holds, waiting or not) is reached: the quietest, among
    // all or only peer's, grace or not; nullopt when none waits.
    std::optional<Key> Quietest(const std::string* peer, const std::function<bool(const Key&)>& talking,
                                Clock::time_point now = Clock::now()) {
        return Pick(peer, talking, now, false);
    }

private:
    struct Entry {
        Key key;
        std::string peer;
        bool spoke = false;         // a byte came from it since it was accepted
        Clock::time_point heard{};  // accepted, or last heard from
    };

    // How far the newcomers of a flood's round may go over a limit.
    size_t Overflow() const { return std::min(perPeer_, total_); }

    // The one to go among all or peer's: those past their grace only, or
    // (patient false) the quietest whoever, the oldest when all are talking.
    std::optional<Key> Pick(const std::string* peer, const std::function<bool(const Key&)>& talking,
                            Clock::time_point now, bool patient) {
        std::vector<Key> candidates;
        for (const Entry& e : order_)
            if (!peer || e.peer == *peer) candidates.push_back(e.key);
        if (candidates.empty()) return std::nullopt;
        for (const bool spoken : {false, true})
            for (const Key& key : candidates) {
                const Entry& e = *where_.find(key)->second;
                if (e.spoke != spoken || (patient && now - e.heard < grace_)) continue;
                if (!talking || !talking(key)) return key;
                Heard(key, now);
            }
        if (patient) return std::nullopt;
        return candidates.front();
    }

    size_t total_, perPeer_;
    Clock::duration grace_;
    std::list<Entry> order_;  // least recently heard from first
    std::map<Key, typename std::list<Entry>::iterator> where_;
    std::map<std::string, size_t> perPeerCount_;
};
