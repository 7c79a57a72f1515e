// tolvane-script: drives automation objects from a small line language, the
// way an administrator's script would.
//
//   tolvane-script [FILE|-]            run the lines of FILE (standard input
//                                      without FILE or with "-")
//   tolvane-script --describe PROGID   list the members of a class
//
// Lines (blank lines and lines starting with "#" are skipped):
//   X = create PROGID          create an object by ProgID or braced CLSID
//   [X =] OBJ.Member(ARGS)     call a method or read a property ("()" may be
//                              left out); with "X =" the result is kept
//   OBJ.Prop := VALUE          put a property
//   print X                    print a kept value
// Values are numbers (integer, or double with "." or an exponent), "text"
// (escapes \" \\ \n \r \t), true, false, null, empty, or a kept name.
//
// An unassigned result and print write "TYPE VALUE": empty, null, int N,
// double N, date TEXT, bool -1|0, object, string "JSON text", errorvalue
// 0xHHHHHHHH. A failing line writes "error 0xHHHHHHHH TEXT" and the script
// goes on. --describe writes "SLOT DISPID method|get|put NAME" per slot.
// Exit status: 0 every line succeeded, 1 a line failed, 2 bad use.
//
// Objects are created through the registry store, so a class of libapi.so
// is reached through its registered library and that library's
// DllGetClassObject.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Automation.h"

using namespace platform;

namespace {

std::string JsonText(std::string_view utf8) {
  std::string out = "\"";
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string Hex32(int32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

std::string Describe(const Variant& v) {
  switch (v.type()) {
    case VarType::Empty: return "empty";
    case VarType::Null: return "null";
    case VarType::Int32: return "int " + std::to_string(v.intValue());
    case VarType::Double: return "double " + FormatAutomationDouble(v.doubleValue());
    case VarType::Date: return "date " + FormatAutomationDate(v.doubleValue());
    case VarType::Bool: return "bool " + std::to_string(v.intValue());
    case VarType::Object: return "object";
    case VarType::String: return "string " + JsonText(Utf8FromWide(v.stringValue()));
    case VarType::Error: return "errorvalue " + Hex32(v.intValue());
    case VarType::Variant: break;
  }
  return "empty";
}

struct LineError {
  HRESULT code;
  std::string text;
};

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

class Script {
public:
  // Runs one line; false when it failed (the error line is printed).
  bool RunLine(std::string_view line) {
    try {
      Run(line);
      return true;
    } catch (const LineError& e) {
      std::string text = e.text;
      for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
      std::printf("error %s %s\n", Hex32(e.code).c_str(), text.c_str());
      return false;
    }
  }

private:
  [[noreturn]] static void Syntax(const std::string& why) { throw LineError{E_INVALIDARG, "syntax: " + why}; }
  [[noreturn]] static void Failed(HRESULT hr) {
    throw LineError{hr, ErrorText().empty() ? HResultText(hr) : ErrorText()};
  }

  void SkipBlanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= s_.size();
  }
  bool Take(std::string_view token) {
    SkipBlanks();
    if (s_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  std::string Name() {
    SkipBlanks();
    if (pos_ >= s_.size() || !IsNameStart(s_[pos_])) Syntax("a name was expected at column " + std::to_string(pos_ + 1));
    const size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // A name followed by a blank or the end.
  bool TakeWord(std::string_view word) {
    SkipBlanks();
    if (s_.substr(pos_, word.size()) != word) return false;
    const size_t after = pos_ + word.size();
    if (after < s_.size() && IsNameChar(s_[after])) return false;
    pos_ = after;
    return true;
  }

  const Variant& Lookup(const std::string& name) {
    auto it = vars_.find(name);
    if (it == vars_.end()) throw LineError{E_INVALIDARG, "unknown name " + name};
    return it->second;
  }

  Variant Value() {
    SkipBlanks();
    if (pos_ >= s_.size()) Syntax("a value was expected");
    const char c = s_[pos_];
    if (c == '"') {
      std::string text;
      ++pos_;
      while (true) {
        if (pos_ >= s_.size()) Syntax("unterminated string");
        char ch = s_[pos_++];
        if (ch == '"') break;
        if (ch == '\\') {
          if (pos_ >= s_.size()) Syntax("unterminated string");
          ch = s_[pos_++];
          switch (ch) {
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            case 't': ch = '\t'; break;
            case '"':
            case '\\': break;
            default: Syntax(std::string("unknown escape \\") + ch);
          }
        }
        text += ch;
      }
      return Variant::Utf8(text);
    }
    if (c == '-' || c == '+' || (c >= '0' && c <= '9') || c == '.') {
      const size_t start = pos_;
      ++pos_;
      while (pos_ < s_.size() && (IsNameChar(s_[pos_]) || s_[pos_] == '.' ||
                                  ((s_[pos_] == '-' || s_[pos_] == '+') &&
                                   (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E'))))
        ++pos_;
      const Variant text = Variant::Utf8(s_.substr(start, pos_ - start));
      const std::string_view number = s_.substr(start, pos_ - start);
      Variant out;
      const bool isDouble = number.find_first_of(".eE") != std::string_view::npos;
      HRESULT hr = isDouble ? DISP_E_TYPEMISMATCH : ChangeType(text, VarType::Int32, out);
      if (hr != S_OK) hr = ChangeType(text, VarType::Double, out);
      if (hr != S_OK) Syntax("bad number " + std::string(number));
      return out;
    }
    const std::string name = Name();
    if (name == "true") return Variant::Bool(true);
    if (name == "false") return Variant::Bool(false);
    if (name == "null") return Variant::Null();
    if (name == "empty") return Variant();
    return Lookup(name);
  }

  IDispatch* ObjectOf(const std::string& name) {
    const Variant& v = Lookup(name);
    if (v.type() != VarType::Object || !v.objectValue()) throw LineError{E_INVALIDARG, name + " is not an object"};
    return v.objectValue();
  }

  void Run(std::string_view line) {
    s_ = line;
    pos_ = 0;
    if (AtEnd() || s_[pos_] == '#') return;
    if (TakeWord("print")) {
      const std::string name = Name();
      if (!AtEnd()) Syntax("text after print " + name);
      std::printf("%s\n", Describe(Lookup(name)).c_str());
      return;
    }
    std::string target = Name();
    std::string keep;
    if (Take("=")) {
      keep = target;
      if (TakeWord("create")) {
        SkipBlanks();
        std::string progId(s_.substr(pos_));
        while (!progId.empty() && (progId.back() == ' ' || progId.back() == '\t' || progId.back() == '\r'))
          progId.pop_back();
        if (progId.empty()) Syntax("create needs a ProgID");
        RefPtr<IDispatch> object;
        const HRESULT hr = CreateObject(progId, object);
        if (FailedResult(hr)) Failed(hr);
        vars_[keep] = Variant::Object(object.get());
        return;
      }
      target = Name();
    }
    if (!Take(".")) Syntax("OBJ.Member was expected");
    const std::string member = Name();
    if (keep.empty() && Take(":=")) {
      const Variant value = Value();
      if (!AtEnd()) Syntax("text after the value");
      const HRESULT hr = InvokeByName(ObjectOf(target), member, kInvokePut, std::span<const Variant>(&value, 1),
                                      nullptr);
      if (FailedResult(hr)) Failed(hr);
      return;
    }
    std::vector<Variant> args;
    if (Take("(")) {
      if (!Take(")")) {
        do args.push_back(Value());
        while (Take(","));
        if (!Take(")")) Syntax("\")\" was expected");
      }
    }
    if (!AtEnd()) Syntax("text after the call");
    Variant result;
    const HRESULT hr = InvokeByName(ObjectOf(target), member, kInvokeMethodOrGet, args, &result);
    if (FailedResult(hr)) Failed(hr);
    if (keep.empty())
      std::printf("%s\n", Describe(result).c_str());
    else
      vars_[keep] = std::move(result);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::map<std::string, Variant> vars_;
};

int DescribeClass(const std::string& progId) {
  RefPtr<IDispatch> object;
  const HRESULT hr = CreateObject(progId, object);
  if (FailedResult(hr)) {
    std::printf("error %s %s\n", Hex32(hr).c_str(), ErrorText().c_str());
    return 1;
  }
  const InterfaceInfo* info = object->TypeInfo();
  if (!info) {
    std::printf("error %s %s\n", Hex32(E_UNEXPECTED).c_str(), "the object has no type information");
    return 1;
  }
  for (const MemberInfo& m : info->members)
    std::printf("%d %d %s %s\n", m.slot, m.dispid, MemberKindName(m.kind), m.name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--describe") return DescribeClass(args[1]);
  if (args.size() > 1 || (args.size() == 1 && args[0].size() > 1 && args[0][0] == '-')) {
    std::fputs("usage: tolvane-script [FILE|-]\n       tolvane-script --describe PROGID\n", stderr);
    return 2;
  }
  std::ifstream file;
  std::istream* in = &std::cin;
  if (args.size() == 1 && args[0] != "-") {
    file.open(args[0], std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "tolvane-script: cannot read %s\n", args[0].c_str());
      return 2;
    }
    in = &file;
  }
  bool failed = false;
  {
    Script script;
    std::string line;
    while (std::getline(*in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!script.RunLine(line)) failed = true;
      std::fflush(stdout);
    }
  }  // the objects are released here, while their libraries are loaded
  return failed ? 1 : 0;
}
