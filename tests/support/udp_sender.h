// A UDP sender to a free port of the loopback interface, for tests that feed
// a card's udp:// input. Header only; needs gtest.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace testsupport {

class LoopbackUdpSender {
public:
    LoopbackUdpSender() {
        m_to.sin_family = AF_INET;
        m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A free port: the system picks one for a socket of our own.
        const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
        socklen_t len = sizeof m_to;
        if (probe < 0 || ::bind(probe, reinterpret_cast<sockaddr*>(&m_to), sizeof m_to) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&m_to), &len) != 0)
            ADD_FAILURE() << "no free loopback port";
        if (probe >= 0) ::close(probe);
        m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (m_fd < 0) ADD_FAILURE() << "no UDP socket";
    }
    ~LoopbackUdpSender() { Close(); }
    LoopbackUdpSender(const LoopbackUdpSender&) = delete;
    LoopbackUdpSender& operator=(const LoopbackUdpSender&) = delete;

    // The binding text of a card input that receives what this sends.
    std::string Binding() const { return "udp://127.0.0.1:" + std::to_string(ntohs(m_to.sin_port)); }
    // One datagram, whole.
    ::testing::AssertionResult Send(const uint8_t* data, size_t n) {
        if (::sendto(m_fd, data, n, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to) != static_cast<ssize_t>(n))
            return ::testing::AssertionFailure() << "a datagram of " << n << " bytes was not sent";
        return ::testing::AssertionSuccess();
    }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    sockaddr_in m_to{};
    int m_fd = -1;
};

}  // namespace testsupport
