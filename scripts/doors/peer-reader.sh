#!/usr/bin/env bash
# Door: bytes kept from a remote peer. Every byte the library receives from
# a peer goes through one reader with a byte budget per reply (TPeerReader
# in foundation/PeerReader.h), which also keeps a reply's time where its
# caller sets one (the collection sessions do). The socket's own receive is private to that
# reader, so the compiler refuses a caller of it; what the compiler cannot
# refuse is a receive written beside it. So this check names, outside
# comments, in the library's folders and its tools:
#  - a system receive (recv, recvfrom, recvmsg) or a TLS read (SSL_read,
#    SSL_read_ex, BIO_read), and read() on a socket: a read whose first
#    argument names a socket or connection, or any read in a file that uses
#    the socket headers;
#  - a call of the layers under the reader: ReceiveSocket and
#    ReceiveSocketFrom (platform), ReceiveData (the socket object), and the
#    TLS transfer (SSLReadWrite, a TLS call table's readWrite);
# unless the file is that layer itself. platform/Udp.cpp reads a datagram
# whole into a fixed buffer, and platform/UnixSocket.cpp is the local
# command channel, whose replies have a fixed size: both keep a bounded
# amount by their nature.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(platform foundation core api delivery filtering mailer tools)
files=()
while IFS= read -r file; do files+=("$file"); done < <(
  for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
awk '
  BEGIN {
    # The layer a kind of call belongs to: the files that may make it.
    allowed["system", "platform/Socket.cpp"] = 1
    allowed["system", "platform/Udp.cpp"] = 1
    allowed["system", "platform/UnixSocket.cpp"] = 1
    allowed["platform", "platform/Socket.h"] = 1
    allowed["platform", "platform/Socket.cpp"] = 1
    allowed["platform", "foundation/SocketsUnit.cpp"] = 1
    allowed["platform", "foundation/SSLUseUnit.cpp"] = 1
    allowed["socket", "foundation/SocketsUnit.h"] = 1
    allowed["socket", "foundation/SocketsUnit.cpp"] = 1
    allowed["socket", "foundation/PeerReader.cpp"] = 1
    allowed["tls", "foundation/SSLUseUnit.h"] = 1
    allowed["tls", "foundation/SSLUseUnit.cpp"] = 1
    allowed["tls", "foundation/SocketsUnit.h"] = 1
    allowed["tls", "foundation/SocketsUnit.cpp"] = 1
    nonword = "(^|[^A-Za-z0-9_])"
  }
  FNR == 1 { socketHeaders = 0 }
  function name(kind, why) {
    if ((kind, FILENAME) in allowed) return
    printf "door violation: %s:%d: %s (receive through TPeerReader)\n", FILENAME, FNR, why
    bad = 1
  }
  {
    line = $0
    if (line ~ /^[ \t]*#include[ \t]*<(sys\/socket|netinet\/in|openssl\/ssl)\.h>/) socketHeaders = 1
    # Comments: a whole-line comment, else what follows " //".
    if (line ~ /^[ \t]*(\/\/|\*|\/\*)/) next
    sub(/[ \t]\/\/.*$/, "", line)
    if (line ~ (nonword "(recv|recvfrom|recvmsg|SSL_read|SSL_read_ex|BIO_read)[ \t]*\\("))
      name("system", "a receive from a socket beside the reader")
    else if (line ~ (nonword "read[ \t]*\\([ \t]*[^,()]*([Ss]ock|[Cc]onn|[Pp]eer)"))
      name("system", "read() on a socket beside the reader")
    else if (socketHeaders && line ~ (nonword "read[ \t]*\\("))
      name("system", "read() in a file of sockets beside the reader")
    if (line ~ (nonword "ReceiveSocket(From)?[ \t]*\\("))
      name("platform", "the platform receive called beside the reader")
    if (line ~ (nonword "ReceiveData[ \t]*\\("))
      name("socket", "the socket receive called beside the reader")
    if (line ~ (nonword "SSLReadWrite[ \t]*\\(") || line ~ /(->|\.)readWrite[ \t]*\(/)
      name("tls", "a TLS transfer called beside the reader")
  }
  END { exit bad }' "${files[@]}"
