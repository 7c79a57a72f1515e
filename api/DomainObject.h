// The domain object TDomainObject (IDomainObject, coclass DomainObject,
// ProgID TolvaneServer.DomainObject): one domain of the server for scripts.
// It opens an existing domain or starts a new one, keeps a private copy of
// the domain's settings record, reads and writes that copy by property name,
// saves it or deletes the domain, and reaches the domain's accounts (count,
// list, first alias by index, index by alias, deletion, account objects).
//
// Bound to a token object, the members with a remote name forward their call
// to the remote server; the record copy is pulled after a remote New / Open
// and pushed before a remote Save (see api/AutomationFrame.h).
#pragma once
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "api/AutomationFrame.h"
#include "platform/Automation.h"


// IDomainObject: 23 members, slots 7 to 29.
extern const platform::InterfaceInfo kIDomainObjectInfo;
// Coclass DomainObject, "Domain Object".
extern const platform::ClassInfo kDomainObjectClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateDomainObject();

// Tests: run by GetAccountList between the account count and the list read
// (a domain that grows meanwhile); nullptr removes it.
void SetAccountListReadHookForTest(std::function<void()> hook);

// Interface settled.
