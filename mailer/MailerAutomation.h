// The Mailer automation object (coclass Mailer, interface IMailer, ProgID
// TolvaneCOM.Mailer): every member of IMailer mapped onto one TMailer.
// Strings cross as UTF-16 and are held as 8-bit text of the system code page
// (Windows-1252; characters outside it become "?"); Booleans are -1 / 0; an
// exception inside a member becomes E_UNEXPECTED with its text.
//
// One object is meant for one caller at a time (it has no lock of its own);
// several objects may send at once.
#pragma once
#include <span>

#include "platform/Automation.h"

// Coclass Mailer, "Mailer Object".
extern const platform::ClassInfo kMailerClassInfo;
// The factory's creation function (one reference for the caller).
platform::AutoObject* CreateMailerObject();
