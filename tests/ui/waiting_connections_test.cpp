// Which waiting connection gives way to a newcomer over a limit.
#include "platform/ui/waiting_connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = WaitingConnections<int>::Clock;
using std::chrono::milliseconds;

constexpr milliseconds GRACE{2000};
// Times in ms from an arbitrary start.
Clock::time_point At(int ms) { return Clock::time_point() + std::chrono::hours(1) + milliseconds(ms); }

// Connections are numbered; peer "a", "b", ... as given, accepted at ms.
struct Arrival {
    int key;
    std::string peer;
    int ms = 0;
};

TEST(WaitingConnections, OneQuietPastItsGraceGivesWay) {
    constexpr int LATE = 10000;  // when all of those held at 0 are past their grace
    struct Case {
        const char* name;
        std::vector<Arrival> held;               // in the order they came
        std::vector<std::pair<int, int>> heard;  // then heard from: key, ms
        std::set<int> talking;                   // bytes unread at the newcomer's arrival
        std::string newcomer;
        int now;
        int expected;  // -1: nobody goes, the newcomer is added
    } cases[] = {
        {"under both limits", {{1, "a"}, {2, "b"}}, {}, {}, "c", LATE, -1},
        {"all full: the oldest", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {}, "e", LATE, 1},
        {"heard from since: the next", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {{1, 10}}, {}, "e", LATE, 2},
        {"never spoke goes before spoke", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {{1, 1}, {2, 2}, {3, 3}}, {}, "e",
         LATE, 4},
        {"all spoke: quiet longest", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {{2, 1}, {1, 2}, {3, 3}, {4, 4}}, {},
         "e", LATE, 2},
        {"talking now: passed over", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {1, 2}, "e", LATE, 3},
        {"peer full: its own quietest", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {}, "b", LATE, 2},
        {"peer full, its own talking", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {2}, "b", LATE, 3},
        {"peer full, another peer's newcomer", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {}, "c", LATE, -1},
        // The grace: a connection's first byte may be slow to come.
        {"all within their grace: the newcomer waits beside them", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {},
         "e", 1000, -1},
        {"one past its grace goes before older ones heard from since",
         {{1, "a"}, {2, "b", 500}, {3, "c", 2500}, {4, "d", 2600}}, {{1, 2700}}, {}, "e", 2800, 2},
        {"a spoken one quiet past its grace goes when the silent are in theirs",
         {{1, "a"}, {2, "b", 2500}, {3, "c", 2600}, {4, "d", 2700}}, {{1, 100}}, {}, "e", 2800, 1},
        {"peer full within grace: waits beside them", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {}, "b", 1000, -1},
        {"peer full, overflow full too: its oldest all the same",
         {{1, "a"}, {2, "b"}, {3, "b"}, {5, "b", 100}, {6, "b", 200}}, {}, {}, "b", 1000, 2},
        {"all talking: the newcomer waits beside them", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {1, 2, 3, 4},
         "e", LATE, -1},
        {"all talking, overflow full: the quietest all the same",
         {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}}, {}, {1, 2, 3, 4, 5, 6}, "g", LATE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingConnections<int> waiting(4, 2, GRACE);
        for (const Arrival& a : c.held) waiting.Add(a.key, a.peer, At(a.ms));
        for (auto [k, ms] : c.heard) waiting.Heard(k, At(ms));
        const auto gone =
            waiting.GiveWay(c.newcomer, [&](const int& k) { return c.talking.count(k) != 0; }, At(c.now));
        EXPECT_EQ(gone.value_or(-1), c.expected);
        EXPECT_EQ(waiting.Count(), c.held.size());  // the caller removes it
    }
}

// A flood that reopens each idle socket as soon as it is dropped churns
// among its own sockets, however fast it comes back: a newcomer that has not
// sent a byte yet keeps its place for its grace, one that has spoken (a TLS
// hello, then silence while the handshake's answer travels) or whose bytes
// wait unread keeps it after. A newcomer silent past its grace gives way.
TEST(WaitingConnections, AReconnectingFloodChurnsAmongItselfWhileRequestsWait) {
    WaitingConnections<int> waiting(64, 8, GRACE);
    for (int k = 0; k < 8; ++k) waiting.Add(k, "flood", At(0));
    const int slow = 100, tls = 101, unread = 102;
    int now = 10000;
    auto talking = [&](const int& k) { return k == unread; };
    std::vector<int> gone;
    int reopen = 0, next = 1000;
    auto arrive = [&](int key) {
        if (auto g = waiting.GiveWay("flood", talking, At(now))) {
            gone.push_back(*g);
            waiting.Remove(*g);
            if (*g != slow && *g != tls && *g != unread) ++reopen;  // the flood's: back at once
        }
        waiting.Add(key, "flood", At(now));
    };
    arrive(slow);
    arrive(tls);
    waiting.Heard(tls, At(now));
    arrive(unread);
    // A dropped socket of the flood is back a millisecond later, until the churn ends.
    for (; reopen > 0 && now < 10000 + GRACE.count(); --reopen, ++now) arrive(next++);
    EXPECT_EQ(reopen, 0);
    EXPECT_TRUE(waiting.Holds(slow));
    EXPECT_TRUE(waiting.Holds(tls));
    EXPECT_TRUE(waiting.Holds(unread));
    EXPECT_LE(waiting.CountOf("flood"), 16u);
    EXPECT_GE(gone.size(), 8u);  // the old idle ones made room
    // Silent past its grace, the slow one goes first when the next comes.
    now = 10000 + GRACE.count() + 1;
    arrive(5000);
    EXPECT_EQ(gone.back(), slow);
    EXPECT_TRUE(waiting.Holds(tls));
    EXPECT_TRUE(waiting.Remove(tls));
    EXPECT_FALSE(waiting.Remove(tls));
}

}  // namespace
