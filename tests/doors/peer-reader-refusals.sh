#!/usr/bin/env bash
# The peer-reader door check on a small tree: a receive beside the reader
# (a system receive, read() on a socket, a TLS read, the layers under the
# reader) is named; the reader's own use, the layers in their own files,
# reads of files and pipes, and comments pass. Each case is a file of its
# own, so one run of the check shows them all.
set -u
check=$1/scripts/doors/peer-reader.sh
. "$(dirname "$0")/judge.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp"/{platform,foundation,core,delivery/collection,filtering,mailer,tools}
n=0
plant() {  # plant bad|good FILE LINE [FIRST]: FIRST (a comment by default), then LINE
  n=$((n + 1))
  local file=$2
  [ -z "$file" ] && file=delivery/collection/case$n.cpp
  local first=${4:-// what the file is}
  printf '%s\n' "$first" "$3" > "$tmp/$file"
  printf '%s\t%s\t%s\n' "$1" "$file" "$3" >> "$tmp/cases"
}
# Bypasses.
plant bad '' '  const int32_t got = Socket().ReceiveData(buffer, sizeof buffer);'
plant bad mailer/m1.cpp '  n = session.socket->ReceiveData(piece, sizeof piece);'
plant bad filtering/f1.cpp '  ssize_t n = ::recv(handle, buf, sizeof buf, 0);'
plant bad core/c1.cpp '  n = recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);'
plant bad tools/t1.cpp '  const int r = SSL_read(ssl, buf, n);'
plant bad foundation/f2.cpp '  n = platform::ReceiveSocket(socket.Handle(), buf, sizeof buf);'
plant bad '' '  n = SSLReadWrite(socket.TLSHandle(), buf, sizeof buf, true);'
plant bad '' '  n = calls->readWrite(tls, buf, size, true);'
plant bad core/c2.cpp '  ssize_t n = ::read(sock, buf, sizeof buf);'
plant bad core/c3.cpp '  ssize_t n = read(fd, buf, sizeof buf);' '#include <sys/socket.h>'
plant bad platform/p1.cpp '  ssize_t n = ::recv(fd, buf, sizeof buf, 0);'
# The reader and the layers in their own files, other reads, comments.
plant good delivery/collection/g1.cpp '  const int32_t got = reader_.Receive(buffer, sizeof buffer);'
plant good foundation/PeerReader.cpp '  const int32_t got = socket_.ReceiveData(buffer, ask);'
plant good foundation/SocketsUnit.cpp '      n = platform::ReceiveSocket(handle_.load(), buffer, size);'
plant good foundation/SSLUseUnit.cpp '  return BioTransferResult(bio, platform::ReceiveSocket(handle, data, length), kBioFlagsRead);'
plant good platform/Socket.cpp '  ssize_t n = recv(handle, buffer, size_t(size), 0);'
plant good platform/Udp.cpp '    n = ::recvfrom(fd, buffer, sizeof buffer, 0, nullptr, nullptr);'
plant good platform/p2.cpp '    ssize_t r = read(pipeFds[0], buf, sizeof buf);'
plant good foundation/f3.cpp '  bool have = read(line);'
plant good core/c4.cpp '// n = socket.ReceiveData(buffer, size);'
plant good core/c5.cpp '  Parse(text);  // recv(fd, ...) in a comment'
plant good mailer/m2.cpp '  if (!reader.ReceiveAvailable(text)) return false;'
judge_cases "$check" "$tmp"
# With only the door's own use, the check passes.
while IFS=$'\t' read -r kind file line; do
  [ "$kind" = bad ] && rm -f "$tmp/$file"
done < "$tmp/cases"
judge_clean "$check" "$tmp"
exit $fail
