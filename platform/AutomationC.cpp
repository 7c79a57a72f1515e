// The C interface of the automation objects (tolvane/automation.h): objects
// handed to C callers live in the handle table as strong entries of kind
// CObject; values cross as tv_value, strings as UTF-8. No exception leaves
// a function: one guard turns any into E_UNEXPECTED (E_OUTOFMEMORY for
// std::bad_alloc) with its text.
#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/Automation.h"
#include "tolvane/automation.h"

using namespace platform;

namespace {

// Runs one function body and turns each C++ exception into a result code, so C callers never see
// an unwinding stack. A body's own return value passes through unchanged, which lets tv_error_text
// return a length by the same path.
template <typename Body>
int32_t Guard(Body&& body) {
  try {
    // The order of the handlers matters: std::bad_alloc derives from std::exception, so it must be
    // caught first to keep its own code.
    return body();
  } catch (const abi::__forced_unwind&) {
    // glibc unwinds a cancelled or exiting thread with this exception and aborts the process if a
    // handler swallows it, so it has to be thrown on before the catch-all sees it.
    throw;
  } catch (const std::bad_alloc&) {
    return SetError(E_OUTOFMEMORY);
  } catch (const std::exception& e) {
    return SetError(E_UNEXPECTED, e.what());
  } catch (...) {
    return SetError(E_UNEXPECTED);
  }
}

HRESULT BadArgument(const char* what) { return SetError(E_INVALIDARG, what); }

// A C value as a Variant; E_INVALIDARG or DISP_E_BADVARTYPE for a value that
// cannot be one.
HRESULT FromC(const tv_value& in, Variant& out) {
  switch (in.type) {
    case TV_EMPTY: out.Clear(); return S_OK;
    case TV_NULL: out = Variant::Null(); return S_OK;
    case TV_INTEGER: out = Variant::Int(in.i); return S_OK;
    case TV_DOUBLE: out = Variant::Double(in.d); return S_OK;
    case TV_DATE: out = Variant::Date(in.d); return S_OK;
    case TV_BOOLEAN: out = Variant::Bool(in.i != 0); return S_OK;
    case TV_ERROR: out = Variant::Error(in.i); return S_OK;
    case TV_STRING: {
      // A length of -1 means zero-terminated text; other negative lengths are refused before the
      // cast to size_t could turn them into huge counts.
      if (in.len < -1) return BadArgument("A string argument has a negative length.");
      // A null pointer stands for the empty string when the length is 0 or -1. With a positive
      // length it is an error, since there is nothing to read.
      if (!in.s) {
        if (in.len > 0) return BadArgument("A string argument has no text.");
        out = Variant::String({});
        return S_OK;
      }
      const size_t n = in.len == -1 ? std::strlen(in.s) : size_t(in.len);
      out = Variant::Utf8(std::string_view(in.s, n));
      return S_OK;
    }
    case TV_OBJECT: {
      // The handle travels in the integer field, and only a handle of kind CObject is accepted
      // here.
      RefPtr<IDispatch> object = FindStrongHandle(HandleKind::CObject, in.i);
      if (!object) return BadArgument("An object argument is not a live handle.");
      out = Variant::Object(object.get());
      return S_OK;
    }
    default: return SetError(DISP_E_BADVARTYPE, "Unknown value type " + std::to_string(in.type) + ".");
  }
}

// A Variant as a C value: strings copied (zero-terminated), objects as new
// handles. result is untouched on failure.
HRESULT ToC(const Variant& in, tv_value& result) {
  tv_value out{};
  // The type number is passed on as it is, so the VarType values must stay equal to the TV_
  // constants of the C header.
  out.type = int32_t(in.type());
  switch (in.type()) {
    case VarType::Int32:
    case VarType::Bool:
    case VarType::Error: out.i = in.intValue(); break;
    case VarType::Double:
    case VarType::Date: out.d = in.doubleValue(); break;
    case VarType::String: {
      const std::string utf8 = Utf8FromWide(in.stringValue());
      // Leaves room for the terminator: with at most INT32_MAX - 1 bytes of text, both the length
      // and the length plus one fit an int32_t.
      if (utf8.size() > size_t(INT32_MAX) - 1) return SetError(DISP_E_OVERFLOW, "The string result is too long.");
      // Allocated with malloc because the C caller owns the copy and tv_value_clear gives it back
      // with free.
      char* copy = static_cast<char*>(std::malloc(utf8.size() + 1));
      if (!copy) return SetError(E_OUTOFMEMORY);
      std::memcpy(copy, utf8.data(), utf8.size());
      copy[utf8.size()] = '\0';
      out.s = copy;
      out.len = int32_t(utf8.size());
      break;
    }
    case VarType::Object:
      if (in.objectValue()) {
        // Each converted object takes a new table entry, even if the same object already has one,
        // so the caller owes one tv_release per result.
        out.i = AddStrongHandle(HandleKind::CObject, in.objectValue());
        if (!out.i) return SetError(E_OUTOFMEMORY, "No free object handle.");
      } else {
        out.type = TV_NULL;  // an object reference to nothing
      }
      break;
    default: break;
  }
  // The one write to the caller's value, reached only when each step above has succeeded.
  result = out;
  return S_OK;
}

}  // namespace

extern "C" int32_t tv_create(const char* progid_or_clsid, int32_t* handle) {
  return Guard([&]() -> int32_t {
    if (!progid_or_clsid || !handle) return BadArgument("tv_create needs a class name and a handle pointer.");
    *handle = 0;
    RefPtr<IDispatch> object;
    const HRESULT hr = CreateObject(progid_or_clsid, object);
    if (FailedResult(hr)) return hr;
    // The table entry keeps the object alive after the local reference ends with this function.
    // Key 0 means that no entry was made, so 0 is never handed out as a live handle.
    const int32_t key = AddStrongHandle(HandleKind::CObject, object.get());
    if (!key) return SetError(E_OUTOFMEMORY, "No free object handle.");
    *handle = key;
    return S_OK;
  });
}

extern "C" int32_t tv_invoke(int32_t handle, const char* member, int32_t kind, int32_t argc, const tv_value* args,
                             tv_value* result) {
  return Guard([&]() -> int32_t {
    // Checked before all else, because each later failure writes an empty value through this
    // pointer.
    if (!result) return BadArgument("tv_invoke needs a result pointer.");
    // The arguments are read before the result is written: they may share
    // memory.
    auto fail = [&](HRESULT hr) {
      *result = tv_value{};
      // The result is overwritten, not freed: a caller reusing a value that still owns a string
      // must clear it first.
      return hr;
    };
    if (!member) return fail(BadArgument("tv_invoke needs a member name."));
    if (argc < 0 || (argc > 0 && !args)) return fail(BadArgument("tv_invoke: bad argument count or list."));
    if (kind != TV_METHOD && kind != TV_GET && kind != TV_METHOD_OR_GET && kind != TV_PUT)
      return fail(BadArgument("tv_invoke: kind must be 1, 2, 3 or 4."));
    // Holds a reference of its own for the whole call, so the object survives even if the invoked
    // member or another thread releases the handle.
    RefPtr<IDispatch> object = FindStrongHandle(HandleKind::CObject, handle);
    if (!object) return fail(BadArgument("Not a live object handle."));
    std::vector<Variant> values(static_cast<size_t>(argc));
    for (int32_t i = 0; i < argc; ++i) {
      const HRESULT hr = FromC(args[i], values[size_t(i)]);
      if (FailedResult(hr)) return fail(hr);
    }
    *result = tv_value{};
    Variant out;
    const HRESULT hr = InvokeByName(object.get(), member, kind, values, &out);
    if (FailedResult(hr)) return hr;
    // ToC leaves its target alone on failure, so the caller then finds the empty value stored
    // above.
    const HRESULT converted = ToC(out, *result);
    // Returns the call's own code after a good conversion, so a success code other than S_OK still
    // reaches the caller.
    return FailedResult(converted) ? converted : hr;
  });
}

extern "C" int32_t tv_get_id(int32_t handle, const char* member, int32_t* dispid) {
  return Guard([&]() -> int32_t {
    if (!member || !dispid) return BadArgument("tv_get_id needs a member name and a result pointer.");
    RefPtr<IDispatch> object = FindStrongHandle(HandleKind::CObject, handle);
    if (!object) return BadArgument("Not a live object handle.");
    int32_t id = 0;
    const HRESULT hr = object->GetIDOfName(member, id);
    if (FailedResult(hr)) return SetError(hr, "Unknown name: " + std::string(member));
    *dispid = id;
    return S_OK;
  });
}

extern "C" int32_t tv_release(int32_t handle) {
  return Guard([&]() -> int32_t {
    if (!RemoveHandle(HandleKind::CObject, handle)) return BadArgument("Not a live object handle.");
    return S_OK;
  });
}

extern "C" int32_t tv_error_text(char* buf, int32_t cap) {
  return Guard([&]() -> int32_t {
    // A null buffer with capacity 0 is a pure size query. For a text of 5 bytes it returns 5, and
    // a second call with capacity 6 gets all of it plus the terminator.
    if (cap < 0 || (!buf && cap > 0)) return E_INVALIDARG;  // leaves the text as it is
    const std::string& text = ErrorText();
    if (text.size() > size_t(INT32_MAX)) return E_INVALIDARG;
    if (cap > 0) {
      // One byte is kept for the terminator. Take the bytes 61 C3 A9 with capacity 3: n starts at
      // 2, where A9 is a continuation byte, so n drops to 1 and the buffer holds only 61 and the
      // terminator.
      size_t n = std::min(text.size(), size_t(cap) - 1);
      // Cut at a character boundary: never leave half a UTF-8 sequence.
      if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
      std::memcpy(buf, text.data(), n);
      buf[n] = '\0';
    }
    // The full length, not the copied one, so a result of cap or more tells the caller that the
    // text was cut.
    return int32_t(text.size());
  });
}

extern "C" int32_t tv_value_clear(tv_value* value) {
  return Guard([&]() -> int32_t {
    if (!value) return BadArgument("tv_value_clear needs a value.");
    // Only string memory is freed; an object handle in the value stays live until tv_release. The
    // string must come from malloc, as ToC's copies do. Zeroing the value afterwards makes a
    // second clear harmless, since free ignores null.
    if (value->type == TV_STRING) std::free(const_cast<char*>(value->s));
    *value = tv_value{};
    return S_OK;
  });
}
