// Static route accounts: the route's condition, reached through calls the
// content filters answer. The handler itself is DeliverToRouteAccount
// (delivery/accounts/AccountHandlers.h).
#pragma once
#include <cstdint>
#include <functional>
#include <string>

class TSMTPConnection;

// The two condition checks of a route account, answered by the content
// filters through their hook entries (neutral: false, "no filter, no
// match"; the external filter refuses).
struct TRouteConditionCalls {
  // True when the first content filter of filterFile (an existing, non-empty
  // file, the path resolved) holds for the context with a fresh work record;
  // false when the file has no filter or cannot be read.
  std::function<bool(TSMTPConnection& context, const std::string& filterFile)> firstFilterHolds;
  // True when the external filter of kind (account setting 199) with its
  // text (setting 196) accepts the message.
  std::function<bool(TSMTPConnection& context, uint8_t kind, const std::string& text)> externalFilter;
};

// The calls in use now.
TRouteConditionCalls RouteConditionCalls();
// Tests: replaces the calls; an empty member keeps the built-in answer, a
// default-made table puts both back.
void SetRouteConditionCallsForTest(TRouteConditionCalls calls);
