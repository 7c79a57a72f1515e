#!/usr/bin/env bash
# Door: a message file bound for the spool or a queue (the incoming queue,
# the outgoing queue, the retry queue, or a file that becomes a context's
# message file and is spooled or queued from there). Only TMessageFileWriter
# (core/MessageFileWriter.cpp) creates, opens for writing, renames, links or
# copies one, and its appends take only SMTP data. The door itself is a
# type: a queue folder and a context's message file are values no file call
# takes (core/MessageFilePath.h), and their text (TMessageFileDoor) is
# closed to all but the door's friends, so the compiler refuses a raw call
# handed one by any route, and any call of the text outside the friends;
# tests/doors/message-file-type-refusals.sh shows it. This check is the
# second net, over the places the type's text is taken out (the door, the
# queue's helper TQueuePathText, the named hand-offs MessageFileForProgram
# and MessageFileAsPartFile) and the queue's own names. It also keeps the
# friends in their places: the queue's helper in delivery/queue only, the
# tests' names (TMessageFileTestNames) out of these folders, no friend's
# class defined outside its own header, and no form of the editor route
# (EditMessageFileCopy) of one's own; the named hand-offs, the editor
# route, the writer's Adopt and its EditCopyName stand only in the files
# listed for them below. It keys on the
# destination, whatever else the file calls: outside comments and outside
# the writer, it names a call that creates, opens for writing, renames, links, copies or
# appends to a file, on a line that names such a place:
#  - a queue folder (GetIncomingQueueDir, GetOutgoingQueueDir,
#    GetRetryQueueDir, or its text built again from the settings: the mail
#    folder's "_incoming" and "_outgoing", the path overrides' incomingDir,
#    outgoingDir and retryDir),
#  - a context's message file (kMessageFile), the text of a door-typed path
#    (TMessageFileDoor, TQueuePathText, MessageFileForProgram,
#    MessageFileAsPartFile, and the editor route's lambda parameters, which
#    take the message file's text), or a queue claim's files (claim.message,
#    claim.linuxMessage, claim.linuxStem),
#  - or a name that, within the same function, was made from one of these
#    (assigned from a line that names one), or that the function makes a
#    context's message file (Set(..kMessageFile, name)).
# It follows such a place one step across functions: a function outside the
# writer whose parameter (or a name made from it) reaches one of those calls
# writes where its caller says (a pass-through); a call of it whose argument
# in that position names such a place is named as the call itself would be.
# A call that only reads such a file, or writes elsewhere (its target is
# not one of these places), passes when its line, or the line above, says
# "not into a queue:" and why.
# The editors of a queued message (the list below: header and text edits,
# signing, the spam rules' marks, the line-end repair, the variables and the
# part rewrite) make a message's new content through the writer alone, so
# in them any raw write is named whatever it writes to: a call that creates,
# opens for writing, writes, renames, links or copies a file, a rewriter of
# a message file that writes one itself (the header rewriters and the
# signing of foundation and filtering/auth), and a Write or Truncate on a
# platform::File of the file. A working copy of an editor that lies in no
# queue (the writer then takes its bytes in) passes when its line, or the
# line above, says "not into a queue:" and why.
# Prints "door violation: FILE:LINE: WHY" for each and exits 1, else 0.
set -u
root=${1:-.}
cd "$root" || exit 2
folders=(api core db delivery filtering mailer)
door=core/MessageFileWriter.cpp
files=()
while IFS= read -r file; do
  [ "$file" = "$door" ] || files+=("$file")
done < <(for f in "${folders[@]}"; do [ -d "$f" ] && find "$f" -type f \( -name '*.cpp' -o -name '*.h' \); done | sort)
[ ${#files[@]} -eq 0 ] && exit 0
# The friends in their places, and the named hand-offs and the writer's
# Adopt only where they are listed (each use stands for one purpose).
handoffs="MessageFileForProgram:filtering/content/ContentFilters.cpp delivery/accounts/ExecutableAccounts.cpp \
delivery/queue/IncomingPipeline.cpp delivery/context/SystemVariables.cpp filtering/antivirus/AntivirusScan.cpp \
filtering/spamrules/SpamRuleEngine.cpp filtering/antispam/SpamIndexing.cpp \
filtering/classifiers/CommTouchCheck.cpp delivery/accounts/AccountDelivery.cpp
MessageFileAsPartFile:delivery/context/SMTPUnit.cpp filtering/antivirus/MessagePartExtraction.cpp
EditCopyName:delivery/context/MessageTextEdits.cpp delivery/context/MessageHeaderEdits.cpp
Adopt:delivery/accounts/AccountDelivery.cpp delivery/collection/CollectedDelivery.cpp \
filtering/antispam/SpamIndexing.cpp delivery/storage/MailboxConversion.cpp
EditMessageFileCopy:delivery/context/MessageFormatChecks.cpp delivery/context/WorkingCopy.cpp \
delivery/hooks/ContentFilterEntries.cpp delivery/hooks/SpamVerdictEntries.cpp delivery/lists/ListDistribution.cpp \
delivery/lists/ListThread.cpp delivery/queue/IncomingPipeline.cpp delivery/queue/OutgoingQueue.cpp"
awk -v handoffs="$handoffs" '
  BEGIN {
    n = split(handoffs, rows, "\n")
    for (r = 1; r <= n; ++r) {
      name = substr(rows[r], 1, index(rows[r], ":") - 1)
      m = split(substr(rows[r], index(rows[r], ":") + 1), listed, " ")
      for (k = 1; k <= m; ++k) allowed[name, listed[k]] = 1
      names[name] = 1
    }
  }
  # The own header of the door declares its friends.
  FILENAME == "core/MessageFilePath.h" { next }
  {
    line = $0
    if (line ~ /^[ \t]*\/\//) next
    sub(/[ \t]\/\/.*$/, "", line)
    why = ""
    if (line ~ /(^|[^A-Za-z0-9_])TQueuePathText([^A-Za-z0-9_]|$)/ && FILENAME !~ /^delivery\/queue\//)
      why = "the queue text of a door-typed path (TQueuePathText) outside delivery/queue"
    else if (line ~ /(^|[^A-Za-z0-9_])TMessageFileTestNames([^A-Za-z0-9_]|$)/)
      why = "the test names of a door-typed path (TMessageFileTestNames) outside tests and benchmarks"
    else if (line ~ /(class|struct)[ \t]+(TMessageFileDoor|TMessageFileWriter|THeldMessageFile|TQueuePathText|TMessageFileField|TMessageFileTestNames)[ \t]*(final[ \t]*)?[{:]/ &&
             FILENAME !~ /^(core\/MessageFilePath\.h|core\/MessageFileWriter\.h|core\/HeldMessageFiles\.h|delivery\/queue\/QueuePathText\.h)$/)
      why = "a friend of the message file door defined outside its own header"
    else if (line ~ /EditMessageFileCopy[ \t]*</)
      why = "a form of the editor route (EditMessageFileCopy) of its own"
    else if (FILENAME !~ /^core\/MessageFileWriter\./)
      for (name in names) {
        pattern = name == "Adopt" ? "TMessageFileWriter::Adopt[ \t]*\\(" : "(^|[^A-Za-z0-9_])" name "[ \t]*\\("
        if (line ~ pattern && !((name, FILENAME) in allowed)) why = "a hand-off of a door-typed path (" name ") not listed for this file"
      }
    if (why != "") { printf "door violation: %s:%d: %s\n", FILENAME, FNR, why; bad = 1 }
  }
  END { exit bad }' "${files[@]}"
places=$?
editors=(
  delivery/context/MessageTextEdits.cpp
  delivery/context/MessageHeaderEdits.cpp
  delivery/context/MessageFormatChecks.cpp
  delivery/context/SystemVariables.cpp
  filtering/auth/DomainKeysUnit.cpp
  filtering/spamrules/SpamRuleRun.cpp
  filtering/antivirus/InfectedPartRemoval.cpp
  filtering/classifiers/CommTouchCheck.cpp
)
present=()
for f in "${editors[@]}"; do [ -f "$f" ] && present+=("$f"); done
editorsBad=0
if [ ${#present[@]} -gt 0 ]; then
  awk -v nfiles=${#present[@]} '
    BEGIN {
      raw = "(^|[^A-Za-z0-9_])(CreateFileWithUniqueName|CreateUniqueFile|MoveFileByName|MoveFileNoReplace|MoveFile"
      raw = raw "|CopyFileByName|CopyFile|CopyFileUnflushed|AppendFileToFile|SaveStringToFile|RewriteFileByName"
      raw = raw "|OpenFileRecWide|ReplaceFile|WriteFileWithNewHead|AddHeaderToMessageFile|AddHeaderToMessageText"
      raw = raw "|SetHeaderInMessageFile|RemoveHeaderFromMessageFile|SetHeaderInOpenMessage|BuildDKIMSignature"
      raw = raw "|BuildDKIMSignatureOfMessage|link|linkat|rename|renameat|renameat2|fopen|fdopen|creat|open|openat"
      raw = raw "|write|pwrite|writev|fwrite|fputs|fprintf)[ \t]*\\(|FileAccess::(Write|ReadWrite)"
      raw = raw "|FileCreate::(CreateOrTruncate|CreateNew|OpenOrCreate)|(^|[^A-Za-z0-9_])(o|)fstream([^A-Za-z0-9_]|$)"
      raw = raw "|filesystem::(copy|copy_file|rename)[ \t]*\\("
    }
    # Two passes: the first finds the platform::File names of each file (a
    # variable, member or parameter, wherever declared), on which a Write or
    # Truncate writes raw; the second names the sites.
    FNR == 1 { ++fileno; file = FILENAME; mark = 0 }
    {
      line = $0
      thismark = line ~ /not into a queue:/
      if (line ~ /^[ \t]*\/\//) { mark = thismark; next }
      sub(/[ \t]\/\/.*$/, "", line)
      marked = thismark || mark
      mark = 0
      if (fileno <= nfiles) {
        rest = line
        while (match(rest, /platform::File[ \t]*[&*]?[ \t]+[A-Za-z_][A-Za-z0-9_]*/)) {
          id = substr(rest, RSTART, RLENGTH)
          sub(/^.*[^A-Za-z0-9_]/, "", id)
          handles[file, id] = 1
          rest = substr(rest, RSTART + RLENGTH)
        }
        next
      }
      hit = line ~ raw
      if (!hit && match(line, /[A-Za-z_][A-Za-z0-9_]*[ \t]*(\.|->)[ \t]*(Write|Truncate)[ \t]*\(/)) {
        id = substr(line, RSTART, RLENGTH)
        sub(/[ \t]*(\.|->).*$/, "", id)
        hit = (file, id) in handles
      }
      if (hit && !marked) {
        printf "door violation: %s:%d: an editor of a queued message writes a file itself, not through TMessageFileWriter\n", file, FNR
        bad = 1
      }
    }
    END { exit bad }' "${present[@]}" "${present[@]}" || editorsBad=1
fi
# Two passes over the files: the first finds the pass-throughs, the second
# names the sites.
awk -v nfiles=${#files[@]} '
  # The closure of seeded names in lines lo..hi: a name assigned from a
  # line that names one (or declared with it in parentheses) joins them; a
  # few passes reach names made from names. With fromDest, a line naming a
  # destination seeds too, as does a name the function makes a context s
  # message file.
  function spread(set, fromDest, lo, hi,   pass, changed, i, line, id, np, plist, k) {
    if (!fromDest && length(set) == 0) return
    for (pass = 0; pass < 4; ++pass) {
      changed = 0
      for (i = lo; i <= hi; ++i) {
        line = body[i]
        if (fromDest && line ~ /kMessageFile[^,]*,[ \t]*[A-Za-z_][A-Za-z0-9_.]*[ \t]*\)/) {
          id = line
          sub(/.*kMessageFile[^,]*,[ \t]*/, "", id)
          sub(/[ \t]*\).*$/, "", id)
          if (id != "" && !(id in set)) { set[id] = 1; changed = 1 }
        }
        # The editor route hands its editor (a lambda) the message file s
        # text: the lambda s parameters are such names.
        if (fromDest && line ~ /EditMessageFileCopy/ && match(line, /\][ \t]*\([^)]*\)/)) {
          np = split(substr(line, RSTART + 1, RLENGTH - 1), plist, ",")
          for (k = 1; k <= np; ++k)
            if (match(plist[k], /[A-Za-z_][A-Za-z0-9_]*[ \t]*\)?[ \t]*$/)) {
              id = substr(plist[k], RSTART)
              sub(/[ \t)]*$/, "", id)
              if (id != "" && !(id in set)) { set[id] = 1; changed = 1 }
            }
        }
        if (!(fromDest && line ~ dest) && !namesIn(line, set)) continue
        id = ""
        if (match(line, /[A-Za-z_][A-Za-z0-9_]*[ \t]*(\+)?=[^=]/)) {
          id = substr(line, RSTART, RLENGTH)
          sub(/[ \t]*(\+)?=.*$/, "", id)
        } else if (match(line, /^[ \t]*(const[ \t]+)?[A-Za-z_][A-Za-z0-9_:<>]*[ \t&*]+[A-Za-z_][A-Za-z0-9_]*[ \t]*[({]/)) {
          id = substr(line, RSTART, RLENGTH)
          sub(/[ \t]*[({]$/, "", id)
          sub(/^.*[^A-Za-z0-9_]/, "", id)
        }
        if (id != "" && id != "return" && !(id in set)) { set[id] = 1; changed = 1 }
      }
      if (!changed) break
    }
  }
  # Whether line holds an identifier of set.
  function namesIn(line, set,   n, ids, k) {
    n = split(line, ids, /[^A-Za-z0-9_]+/)
    for (k = 1; k <= n; ++k) if (ids[k] in set) return 1
    return 0
  }
  # Whether text names a destination or a name made from one here.
  function names(text) { return text ~ dest || namesIn(text, tainted) }
  function marked(i) { return body[i] ~ /not into a queue:/ || prevmark[i] }

  # The arguments of the call whose "(" ends at position open of line, split
  # at the commas of its own level into args[1..n]; n, or -1 when the call
  # does not close on the line.
  function callArgs(line, open, args,   i, c, depth, n, quote, start) {
    depth = 0; n = 0; quote = ""; start = open + 1
    for (i = open + 1; i <= length(line); ++i) {
      c = substr(line, i, 1)
      if (quote != "") {
        if (c == "\\") ++i
        else if (c == quote) quote = ""
        continue
      }
      if (c == "\"" || c == "\047") quote = c
      else if (c == "(" || c == "[" || c == "{") ++depth
      else if ((c == ")" || c == "]" || c == "}") && depth > 0) --depth
      else if (c == ")") { args[++n] = substr(line, start, i - start); return n }
      else if (c == "," && depth == 0) { args[++n] = substr(line, start, i - start); start = i + 1 }
    }
    return -1
  }

  # The definitions this chunk holds, from each line at the first column
  # that opens a body before any ";": defs, and for each k its first line
  # (deffrom[k]), its name (defname[k]) and its named parameters
  # (defparam[k, name] = position, defparams[k] their names, blank-joined).
  function definitions(   i, j, text, open, depth, c, k, n, piece, id, rest, start, name) {
    defs = 0
    for (i = 1; i <= count; ++i) {
      if (body[i] !~ /^[A-Za-z_]/ || body[i] ~ /^(namespace|using|template|class|struct|enum|union|typedef|extern|static_assert)([^A-Za-z0-9_]|$)/) continue
      text = ""
      for (j = i; j <= count && j < i + 12; ++j) {
        text = text " " body[j]
        if (text ~ /[{;]/) break
      }
      open = index(text, "(")
      if (open == 0 || index(text, "{") == 0 || index(text, "{") < open) continue
      if (index(text, ";") && index(text, ";") < index(text, "{")) continue
      name = substr(text, 1, open - 1)
      sub(/[ \t]+$/, "", name)
      sub(/^.*[^A-Za-z0-9_]/, "", name)
      if (name == "" || name ~ /^(if|for|while|switch|return|operator)$/) continue
      ++defs
      deffrom[defs] = i
      defname[defs] = name
      defparams[defs] = ""
      # A call of these names is judged by its own line (its access and
      # create flags), whatever function of the name passes its parameter.
      if (name ~ /^(Open|OpenNoFollow)$/) { i = j; continue }
      depth = 0; n = 0; start = open + 1
      for (k = open + 1; k <= length(text); ++k) {
        c = substr(text, k, 1)
        if (c == "(" || c == "<" || c == "[" || c == "{") ++depth
        else if ((c == ")" || c == ">" || c == "]" || c == "}") && depth > 0) --depth
        else if (c == ")" || (c == "," && depth == 0)) {
          piece = substr(text, start, k - start)
          start = k + 1
          ++n
          sub(/=.*$/, "", piece)
          sub(/[ \t]+$/, "", piece)
          # A named parameter ends with its name after its type.
          if (match(piece, /[A-Za-z_][A-Za-z0-9_]*$/)) {
            id = substr(piece, RSTART)
            rest = substr(piece, 1, RSTART - 1)
            if (rest ~ /[A-Za-z0-9_>&*][ \t&*]*$/ && rest !~ /::$/ && id != "const") {
              defparam[defs, id] = n
              defparams[defs] = defparams[defs] " " id
            }
          }
          if (c == ")") break
        }
      }
      i = j
    }
  }

  function flush(   i, line, k, n, args, name, pos, open, hit, rest, shift, d, lo, hi, np, plist, one) {
    if (pass == 1) {
      # A pass-through: a parameter, or a name made from one, on a write
      # line of its function (marked or not: the mark speaks for the
      # function s own targets, not for its callers).
      definitions()
      for (d = 1; d <= defs; ++d) {
        lo = deffrom[d]
        hi = d < defs ? deffrom[d + 1] - 1 : count
        if (defparams[d] == "") continue
        for (i = lo; i <= hi && body[i] !~ writes; ++i) {}
        if (i > hi) continue
        np = split(defparams[d], plist, " ")
        for (k = 1; k <= np; ++k) {
          delete one
          one[plist[k]] = 1
          spread(one, 0, lo, hi)
          for (i = lo; i <= hi; ++i) {
            if (body[i] !~ writes || !namesIn(body[i], one)) continue
            pos = defparam[d, plist[k]]
            if (!((defname[d], pos) in through)) through[defname[d], pos] = file ":" at[i]
            passes[defname[d]] = 1
            break
          }
        }
      }
      count = 0
      return
    }
    delete tainted
    spread(tainted, 1, 1, count)
    for (i = 1; i <= count; ++i) {
      line = body[i]
      if (line !~ writes && (passre == "" || line !~ passre)) continue
      if (marked(i) || !names(line)) continue
      if (line ~ writes) {
        printf "door violation: %s:%d: a spool or queue message file written, moved or copied outside TMessageFileWriter\n", file, at[i]
        bad = 1
        continue
      }
      # A call of a pass-through with such a place in a parameter that
      # reaches its write.
      rest = line
      shift = 0
      hit = ""
      while (hit == "" && match(rest, /[A-Za-z_][A-Za-z0-9_]*[ \t]*\(/)) {
        name = substr(rest, RSTART, RLENGTH)
        sub(/[ \t]*\($/, "", name)
        open = shift + RSTART + RLENGTH - 1
        shift += RSTART + RLENGTH - 1
        rest = substr(rest, RSTART + RLENGTH)
        if (!(name in passes)) continue
        n = callArgs(line, open, args)
        for (pos = 1; pos <= (n < 0 ? 64 : n); ++pos) {
          if (!((name, pos) in through)) continue
          # A call cut at the line end: its line is looked at whole.
          if (n < 0 ? names(substr(line, open)) : names(args[pos])) { hit = name " (its parameter " pos " is written at " through[name, pos] ")"; break }
        }
      }
      if (hit != "") {
        printf "door violation: %s:%d: a spool or queue message file written, moved or copied outside TMessageFileWriter through %s\n", file, at[i], hit
        bad = 1
      }
    }
    count = 0
  }
  BEGIN {
    dest = "_incoming|_outgoing|incomingDir|outgoingDir|retryDir|GetIncomingQueueDir|GetOutgoingQueueDir|GetRetryQueueDir|kMessageFile|EditMessageFileCopy|TMessageFileDoor|TQueuePathText|MessageFileForProgram|MessageFileAsPartFile|claim\\.(message|linuxMessage|linuxStem)"
    writes = "(^|[^A-Za-z0-9_])(CreateFileWithUniqueName|CreateUniqueFile|MoveFileByName|MoveFileNoReplace|MoveFile|CopyFileByName|CopyFile|CopyFileUnflushed|AppendFileToFile|SaveStringToFile|RewriteFileByName|OpenFileRecWide|link|linkat|rename|renameat|renameat2|fopen|creat)[ \t]*\\(|\\.(Open|OpenNoFollow)[ \t]*\\(.*(FileAccess::(Write|ReadWrite)|FileCreate::Create)|(^|[^A-Za-z0-9_])open[ \t]*\\(.*O_(WRONLY|RDWR|CREAT)|filesystem::(copy|copy_file|rename)[ \t]*\\("
  }
  FNR == 1 {
    if (count) flush()
    ++fileno
    pass = fileno <= nfiles ? 1 : 2
    # The calls of pass-throughs, for a first look at each line.
    if (fileno == nfiles + 1)
      for (name in passes) passre = passre (passre == "" ? "" : "|") name
    if (fileno == nfiles + 1 && passre != "") passre = "(^|[^A-Za-z0-9_])(" passre ")[ \t]*\\("
    file = FILENAME; count = 0; mark = 0
  }
  {
    line = $0
    thismark = line ~ /not into a queue:/
    if (line ~ /^[ \t]*\/\//) { mark = thismark; next }
    sub(/[ \t]\/\/.*$/, "", line)
    if (thismark) line = line " // not into a queue:"
    ++count
    body[count] = line
    at[count] = FNR
    prevmark[count] = mark
    mark = 0
    # A function ends at a closing brace in the first column.
    if ($0 ~ /^}/) flush()
  }
  END { if (count) flush(); exit bad }' "${files[@]}" "${files[@]}"
sites=$?
[ $places = 0 ] && [ $sites = 0 ] && [ $editorsBad = 0 ] && exit 0
exit 1
