/* The entry points of the outside antivirus engine libraries the server
 * loads at run time, as x86-64 C prototypes. An engine library exports the
 * names below with C linkage; arguments come in the order the server passes
 * them. 32-bit values are int32_t, engine instances and handles void*,
 * texts char* (zero-terminated), records and out values pointers.
 *
 * Three libraries are looked for (each as "X.so", then "libX.so"):
 *   "aswengin" in the folder "avast" of the installation folder,
 *   "symcsapi" in the folder "symcsapi" of the installation folder,
 *   "ZOPH" in the installation folder. */
#ifndef TOLVANE_AVENGINE_H
#define TOLVANE_AVENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- aswengin ----------------------------------------------------------- */

/* The result record a scan fills: the id of the virus found and flags
 * (bit 0 infected, bit 1 a password-protected archive). */
typedef struct TAvastScanResult {
  int32_t virusId;
  int32_t flags;
} TAvastScanResult;

/* Called by the engine for each finding: (ignored value, virus id, code,
 * flag, the scan's result record, the scan's found byte). Code 42056 marks
 * a password-protected archive; a zero flag with a non-zero virus id a
 * virus. Returns 0. */
typedef int32_t (*TAvastFoundCallback)(int32_t ignored, int32_t virusId, int32_t code, int32_t flag,
                                       TAvastScanResult* result, uint8_t* found);
/* Asked whether a file of size bytes is scanned: 1 yes, 0 no. */
typedef int32_t (*TAvastSizeCallback)(int32_t flag, int32_t size);

/* The server passes (0, -1, 33021, 8519680, 32, found, size, 0, &instance).
 * 0 on success. */
int32_t avworkInitialize(int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, TAvastFoundCallback found,
                         TAvastSizeCallback size, int32_t a8, void** instance);
int32_t avworkClose(void* instance);
int32_t avworkCleanup(void);
/* (instance, file, result record, 0). */
int32_t avfilesScanReal(void* instance, char* fileName, TAvastScanResult* result, int32_t options);
int32_t avscanGetVirusID(void* instance, char* virusName, int32_t* virusId);
/* Writes the virus's details into a 36-byte buffer; its first 30 bytes are
 * the name, zero-padded. */
int32_t avscanGetVirusDetails(void* instance, int32_t virusId, char* details);
int32_t avscanGetVirusCount(void* instance, int32_t* count);
/* Fills a 23-byte record: a 32-bit version value at offset 4, a 32-bit
 * number at 8, the database date ("D.M.YYYY", zero-padded) in the 11 bytes
 * at 12. */
int32_t avscanGetVpsInformation(uint8_t* information);
/* (instance, file, virus id, 1, &status). 0 when the repair ran. */
int32_t avscanRepair(void* instance, char* fileName, int32_t virusId, int32_t mode, int32_t* status);
int32_t fsSetAvastDataPath(char* path);
int32_t fsGetAvastDataPath(char* path, int32_t size);

/* ---- symcsapi ----------------------------------------------------------- */

/* (&client, server text such as "server:127.0.0.1:1344"). 0 on success. */
int32_t ScanClientStartUp(void** client, char* server);
int32_t ScanClientShutDown(void* client);
/* (client, file, file, 0, "ScanOnly:1", &results). -1 and -3 mean
 * infected. */
int32_t ScanClientScanFile(void* client, char* fileName, char* originalName, int32_t reserved, char* policy,
                           void** results);
int32_t ScanResultGetNumProblems(void* results, int32_t* count);
/* (results, problem 0, attribute 1, buffer of 512 bytes, &length): length
 * is the buffer's size on entry and the text's length on return. 0 on
 * success. */
int32_t ScanResultGetProblem(void* results, int32_t problem, int32_t attribute, char* buffer, int32_t* length);
int32_t ScanResultsFree(void* results);

/* ---- ZOPH --------------------------------------------------------------- */

/* Non-zero means true. */
int32_t ZOPH_Init(void);
/* file and name are buffers of 1025 bytes. code: 1 or 3 infected, 4 a
 * password-protected archive; other codes clean. */
int32_t ZOPH_ScanFile(char* file, int32_t* code, char* name);
int32_t ZOPH_ReloadDatabase(void);

#ifdef __cplusplus
}
#endif

#endif
