// S/MIME encryption of a message file for its recipients' certificates.
// For now a stand-in that encrypts nothing and answers false; tests can put
// a double in its place.
#pragma once
#include <functional>
#include <string>
#include <vector>

// Writes the encrypted form of inputFile to outputFile for the certificate
// files, with headerText (header lines, each ended by CR LF) as the header
// of the result; inputFile is not changed. True when the encrypted message
// was made.
bool EncryptMessageSMIME(const std::string& inputFile, const std::string& outputFile,
                         const std::vector<std::string>& certificateFiles, const std::string& headerText);

// Tests: a handler called in place of EncryptMessageSMIME (empty puts the
// routine back).
using TEncryptMessageHandler =
    std::function<bool(const std::string& inputFile, const std::string& outputFile,
                       const std::vector<std::string>& certificateFiles, const std::string& headerText)>;
void SetEncryptMessageSMIMEForTest(TEncryptMessageHandler handler);
