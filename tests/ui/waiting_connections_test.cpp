// Which waiting connection gives way to a newcomer over a limit.
#include "platform/ui/waiting_connections.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Connections are numbered; peer "a", "b", ... as given.
struct Arrival {
    int key;
    std::string peer;
};

TEST(WaitingConnections, TheQuietestGivesWay) {
    struct Case {
        const char* name;
        std::vector<Arrival> held;  // in the order they came
        std::vector<int> heard;     // then heard from, in this order
        std::set<int> talking;      // bytes unread at the newcomer's arrival
        std::string newcomer;
        int expected;  // -1: room, nobody goes
    } cases[] = {
        {"under both limits", {{1, "a"}, {2, "b"}}, {}, {}, "c", -1},
        {"all full: the oldest", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {}, "e", 1},
        {"heard from since: the next", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {1}, {}, "e", 2},
        {"never spoke goes before spoke", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {1, 2, 3}, {}, "e", 4},
        {"all spoke: quiet longest", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {2, 1, 3, 4}, {}, "e", 2},
        {"talking now: passed over", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {1, 2}, "e", 3},
        {"all talking: the quietest all the same", {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}}, {}, {1, 2, 3, 4}, "e", 1},
        {"peer full: its own quietest", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {}, "b", 2},
        {"peer full, its own talking", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {2}, "b", 3},
        {"peer full, another peer's newcomer", {{1, "a"}, {2, "b"}, {3, "b"}}, {}, {}, "c", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingConnections<int> waiting(4, 2);
        for (const Arrival& a : c.held) waiting.Add(a.key, a.peer);
        for (int k : c.heard) waiting.Heard(k);
        const auto gone = waiting.GiveWay(c.newcomer, [&](const int& k) { return c.talking.count(k) != 0; });
        EXPECT_EQ(gone.value_or(-1), c.expected);
        EXPECT_EQ(waiting.Count(), c.held.size());  // the caller removes it
    }
}

// A flood that reconnects each idle socket as soon as it is dropped churns
// among its own sockets; a newcomer that has spoken (a TLS hello, then
// silence while the handshake's answer travels) or whose bytes wait unread
// is passed over.
TEST(WaitingConnections, AReconnectingFloodChurnsAmongItselfWhileARequestWaits) {
    WaitingConnections<int> waiting(64, 8);
    for (int k = 0; k < 8; ++k) waiting.Add(k, "flood");
    const int page = 100, tls = 101;
    auto talking = [&](const int& k) { return k == page; };
    auto arrive = [&](int key) {
        if (auto gone = waiting.GiveWay("flood", talking)) {
            EXPECT_NE(*gone, page);
            EXPECT_NE(*gone, tls);
            waiting.Remove(*gone);
        }
        waiting.Add(key, "flood");
    };
    arrive(page);
    arrive(tls);
    waiting.Heard(tls);
    for (int k = 1000; k < 1200; ++k) arrive(k);
    EXPECT_TRUE(waiting.Holds(page));
    EXPECT_TRUE(waiting.Holds(tls));
    EXPECT_EQ(waiting.CountOf("flood"), 8u);
    EXPECT_TRUE(waiting.Remove(page));
    EXPECT_FALSE(waiting.Remove(page));
    EXPECT_EQ(waiting.Count(), 7u);
}

}  // namespace
