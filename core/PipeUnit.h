// Service messages and commands: how the library tells a running service
// that something changed or asks it to act now. A command travels as the
// 20-byte TServiceCommand through the service host's command socket.
//
// Services are addressed by number (0 SMTP, 1 POP3, 2 Control, 3 IM,
// 4 GroupWare, ...). Failures are swallowed: a service that cannot be
// reached gives the result 0.
#pragma once
#include <cstdint>
#include <functional>

// Command codes of TServiceCommand.Code.
constexpr int32_t kServiceCommandPost = 4096;      // no reply expected
constexpr int32_t kServiceCommandWithResult = 4099;  // a 32-bit reply follows

// Writes one command to the service's host: without wantResult the result
// is 1 when the write succeeded, else 0; with it, the first 4 bytes of the
// reply as an int32 (0 when none came).
// Stub until the service command channel exists: answers 0.
int32_t SendServiceCommand(int32_t service, int32_t msg, int32_t wparam, int32_t lparam,
                           bool wantResult);

// Delivers a service message when the service runs (the result of
// SendServiceCommand without result), else drops it and answers 0.
// Stub until the service command channel exists: answers 0.
int32_t SendServiceMessage(int32_t service, int32_t msg, int32_t wparam, int32_t lparam);

// As SendServiceMessage, answering the service's 32-bit reply.
// Stub until the service command channel exists: answers 0.
int32_t SendServiceMessageWithResult(int32_t service, int32_t msg, int32_t wparam, int32_t lparam);

// Tests: called with every command and message the routines above are
// asked to send, before they try to deliver it. kind is 'C' (command),
// 'M' (message) or 'R' (message with result). An empty function removes
// the observer.
using TServiceCallObserver =
    std::function<void(char kind, int32_t service, int32_t msg, int32_t wparam, int32_t lparam)>;
void SetServiceCallObserverForTest(TServiceCallObserver observer);
