/* An administrator's program driving the administration library through
 * its C interface only.
 *
 *   admin_settings setup FOLDER   new installation: creates settings.cfg,
 *                                 changes three settings and saves them
 *   admin_settings check          reads the three settings back from the
 *                                 saved settings.cfg (folder from the
 *                                 registry value InstallDir)
 *
 * Exit status 0 when every step gave the expected result, 1 otherwise. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tolvane/api.h"

/* Settings by their configuration identifiers. */
enum {
  kHostName = 11,      /* string: the server's host name */
  kSmtpPort = 27,      /* word: the SMTP port */
  kPasswordCheck = 183 /* Boolean: password may not equal the account name */
};

static const char* const kExpectedHost = "mail.quickstart.example";
static const uint16_t kExpectedPort = 2525;
static const unsigned char kExpectedCheck = 1;

static int failures = 0;

static void Step(const char* what, int32_t result, int32_t expected) {
  int ok = result == expected;
  printf("%-48s -> %4d  %s\n", what, (int)result, ok ? "ok" : "FAILED");
  if (!ok) failures++;
}

static int SetSettings(void) {
  uint8_t port[2] = {(uint8_t)(kExpectedPort & 0xFF), (uint8_t)(kExpectedPort >> 8)};
  Step("SetConfigSetting(11, host name)", SetConfigSetting(kHostName, kExpectedHost, (int32_t)strlen(kExpectedHost)), 0);
  Step("SetConfigSetting(27, SMTP port, 2 bytes)", SetConfigSetting(kSmtpPort, port, 2), 0);
  Step("SetConfigSetting(183, password check on)", SetConfigSetting(kPasswordCheck, &kExpectedCheck, 1), 0);
  return failures == 0;
}

/* Reads the three settings, prints them and compares them with what setup
 * stored. */
static void ReadSettings(void) {
  char host[128];
  int32_t len = (int32_t)sizeof host;
  int32_t n = GetConfigSetting(kHostName, host, &len);
  Step("GetConfigSetting(11, host name)", n, (int32_t)strlen(kExpectedHost));
  if (n >= 0) {
    printf("    server host name : %.*s\n", (int)n, host);
    if ((size_t)n != strlen(kExpectedHost) || memcmp(host, kExpectedHost, (size_t)n) != 0) {
      printf("    expected         : %s  FAILED\n", kExpectedHost);
      failures++;
    }
  }

  uint8_t port[4] = {0, 0, 0, 0};
  len = 4;
  n = GetConfigSetting(kSmtpPort, port, &len);
  Step("GetConfigSetting(27, SMTP port, 4 bytes)", n, 4);
  uint32_t portValue = (uint32_t)port[0] | (uint32_t)port[1] << 8 | (uint32_t)port[2] << 16 | (uint32_t)port[3] << 24;
  printf("    SMTP port        : %u\n", (unsigned)portValue);
  if (portValue != kExpectedPort) {
    printf("    expected         : %u  FAILED\n", (unsigned)kExpectedPort);
    failures++;
  }

  unsigned char check = 0xFF;
  len = 1;
  n = GetConfigSetting(kPasswordCheck, &check, &len);
  Step("GetConfigSetting(183, password check)", n, 1);
  printf("    password check   : %s\n", check ? "on" : "off");
  if (check != kExpectedCheck) {
    printf("    expected         : on  FAILED\n");
    failures++;
  }

  char version[32];
  len = (int32_t)sizeof version;
  n = GetConfigSetting(4096, version, &len);
  if (n >= 0) printf("    library version  : %.*s\n", (int)n, version);
}

static int Setup(const char* folder) {
  /* Before Init every setting answers -5. */
  char buf[8];
  int32_t len = (int32_t)sizeof buf;
  Step("GetConfigSetting(11) before Init", GetConfigSetting(kHostName, buf, &len), -5);

  /* A new installation: the registry names the folder, which has no
   * settings yet. Init answers -4 but fixes the folders, so SaveConfig
   * writes the built-in settings as config/settings.cfg. */
  Step("Init(NULL) on a new installation", Init(NULL), -4);
  Step("SaveConfig() creates settings.cfg", SaveConfig(), 0);

  Step("Init(folder)", Init(folder), 0);
  if (!SetSettings()) return 1;
  ReadSettings();
  Step("SaveConfig()", SaveConfig(), 0);
  Done();
  printf("done\n");
  return failures == 0 ? 0 : 1;
}

static int Check(void) {
  Step("Init(NULL) reads InstallDir from the registry", Init(NULL), 0);
  ReadSettings();
  Done();
  printf("done\n");
  return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "setup") == 0) return Setup(argv[2]);
  if (argc == 2 && strcmp(argv[1], "check") == 0) return Check();
  fprintf(stderr, "usage: %s setup FOLDER | %s check\n", argv[0], argv[0]);
  return 2;
}
