// Tuning of stream sockets: the no-delay option reaches the kernel.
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

}  // namespace socket_tuning_test
