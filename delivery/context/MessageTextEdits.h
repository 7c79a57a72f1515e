// Header and footer texts (a disclaimer, a notice) written into the first
// readable text part of a message file, and the per-domain tags.dat rule
// that decides by the direction of the mail whether a message gets its
// domain's texts.
//
// A text file list is one or two file names separated by ";" (a
// leading ";" is ignored); a name holding ".htm" (any case) is the HTML
// version, another the plain version, the first one wins for each; names
// are resolved against the configuration folder.
//
// The message file is never edited in place: the rewrite goes to a new
// ".tmp" file in the temporary folder (setting 22). When that file cannot
// be written the input stays as it is, is not deleted, and is the result.
#pragma once
#include <string>

class TSMTPConnection;

// The two versions of a text file list, resolved; empty when absent.
struct TTextFiles {
  std::string plain;
  std::string html;
};
TTextFiles SplitTextFiles(const std::string& names);

// Writes the message with the header text before and the footer text after
// the body of its first text part (and of each text alternative of a
// multipart/alternative); attachments, embedded messages and every part
// after an embedded message are copied as they are. Texts are expanded with
// context's system variables (when given), converted to the part's charset
// and encoded with its transfer encoding. resultFile names the new file;
// with deleteSource the new file takes the input's place
// (TMessageFileWriter::PutEditInPlace: a queue entry's message held by its
// claim keeps its name, which resultFile then gives). With both lists
// empty, or when the input cannot be read or the result not written,
// resultFile is messageFile and false is returned (a copy that cannot be
// made in the temporary folder is logged). When the data of a
// Base64 text part ends in "=" padding, its last group of lines is decoded
// and encoded again with the footer, so decoders see the footer. Memory
// stays within a block of the file and a few lines.
bool AddHeaderFooterText(const std::string& messageFile, const std::string& headerFiles,
                         const std::string& footerFiles, TSMTPConnection* context, bool deleteSource,
                         std::string& resultFile);

// Applies tags.dat of the sender's domain (its folder below the
// configuration folder, else the configuration folder): line 1 the header
// names, line 2 the footer names, line 5 the direction
// mask (0 or missing: every message; 1 local sender to local recipients
// only, 2 local sender and a remote recipient, 4 remote sender to local
// recipients only, 8 remote sender and a remote recipient). recipients is a
// ";" list as in the context. When the texts apply the input is deleted and
// resultFile names the rewrite; otherwise resultFile is messageFile.
void ApplyDomainTags(const std::string& recipients, const std::string& sender, const std::string& messageFile,
                     TSMTPConnection* context, std::string& resultFile);
