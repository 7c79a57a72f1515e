// Tuning of stream sockets: the no-delay and cork options reach the kernel.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform/Socket.h"
#include "platform/SocketTuning.h"

namespace socket_tuning_test {

TEST(SocketTuning, NoDelayIsSetOnAStreamSocketAndRefusedForNone) {
  const int handle = platform::OpenSocket(platform::SocketFamily::IPv4, false);
  ASSERT_GE(handle, 0);
  int value = -1;
  socklen_t size = sizeof value;
  ASSERT_EQ(::getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_EQ(value, 0);
  EXPECT_TRUE(platform::SetSocketNoDelay(handle));
  ASSERT_EQ(::getsockopt(handle, IPPROTO_TCP, TCP_NODELAY, &value, &size), 0);
  EXPECT_NE(value, 0);
  platform::CloseSocket(handle);
  EXPECT_FALSE(platform::SetSocketNoDelay(-1));
}

TEST(SocketTuning, CorkIsSetAndClearedOnAStreamSocketAndRefusedForNone) {
  const int handle = platform::OpenSocket(platform::SocketFamily::IPv4, false);
  ASSERT_GE(handle, 0);
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_TRUE(platform::SetSocketCork(handle, true));
  ASSERT_EQ(::getsockopt(handle, IPPROTO_TCP, TCP_CORK, &value, &size), 0);
  EXPECT_NE(value, 0);
  EXPECT_TRUE(platform::SetSocketCork(handle, false));
  ASSERT_EQ(::getsockopt(handle, IPPROTO_TCP, TCP_CORK, &value, &size), 0);
  EXPECT_EQ(value, 0);
  platform::CloseSocket(handle);
  EXPECT_FALSE(platform::SetSocketCork(-1, true));
}

}  // namespace socket_tuning_test
