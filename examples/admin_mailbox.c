/* An administrator's program for mailbox layouts: finds a user's mailbox
 * and moves its stored messages between the POP3 layout (".tmp" files in
 * the mailbox folder) and the IMAP layout (".imap" files in its "inbox"
 * folder) with MailboxConvertMessages.
 * Built against include/tolvane/api.h only; links libapi.so.
 *
 *   admin_mailbox folder         prints the mailbox folder of john@quickstart.test
 *   admin_mailbox pop3|imap      converts that mailbox's inbox to the layout
 *
 * Uses the installation named in the registry.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvane/api.h"

#define RECORD_SIZE 2848
#define U_FULL_MAILBOX_PATH 28 /* the mailbox folder, mail root included */
#define U_MAILBOX_PATH 37      /* as stored: relative to the mail root */

static const char* kDomain = "quickstart.test";

static int fail(const char* what, int32_t result) {
  fprintf(stderr, "%s = %d\n", what, result);
  return 1;
}

static int32_t get_text(const unsigned char* rec, int32_t id, char* buf, int32_t size) {
  int32_t len = size - 1;
  int32_t r = GetUserSetting(rec, RECORD_SIZE, id, buf, &len, kDomain);
  buf[r < 0 ? 0 : r] = '\0';
  return r;
}

int main(int argc, char** argv) {
  unsigned char rec[RECORD_SIZE];
  char path[256], full[256];
  int32_t r, index;

  if (argc != 2 || (strcmp(argv[1], "folder") && strcmp(argv[1], "pop3") && strcmp(argv[1], "imap"))) {
    fprintf(stderr, "usage: admin_mailbox folder|pop3|imap\n");
    return 2;
  }
  r = Init(NULL);
  if (r != 0) return fail("Init(NULL)", r);
  index = GetUserIndex(kDomain, "john");
  if (index < 0) return fail("GetUserIndex(john)", index);
  r = LoadUser(kDomain, index, rec, RECORD_SIZE);
  if (r != RECORD_SIZE) return fail("LoadUser", r);
  if (get_text(rec, U_MAILBOX_PATH, path, sizeof path) < 0) return fail("GetUserSetting(mailbox path)", -1);
  if (get_text(rec, U_FULL_MAILBOX_PATH, full, sizeof full) < 0) return fail("GetUserSetting(full path)", -1);
  if (strcmp(argv[1], "folder") == 0) {
    printf("%s\n", full);
    return 0;
  }
  /* The path as the account stores it; 1 when messages of the other layout
   * were found and moved. */
  r = MailboxConvertMessages(path, strcmp(argv[1], "pop3") == 0, 0);
  printf("MailboxConvertMessages(%s, to %s) = %d\n", path, argv[1], r);
  return r == 1 ? 0 : 1;
}
