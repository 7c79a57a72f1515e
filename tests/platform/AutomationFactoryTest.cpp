// Class factories, the standard registration keys in a temporary registry
// store, creation by ProgID or CLSID (own factories, another library through
// the loader, refusals), the library entry points, and the C interface.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/Automation.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"
#include "tolvane/automation.h"

using namespace platform;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Four ids that differ only in the last digits: the library, its interface, and two classes. The
// same values are spelled out as text further down, where registry keys and creation names are
// compared, so a change here has to be repeated there.
constexpr Guid kLibId = MakeGuid("{A1B2C3D4-0002-4000-8000-00000000B000}");
constexpr Guid kIid = MakeGuid("{A1B2C3D4-0002-4000-8000-00000000B001}");
constexpr Guid kClsid = MakeGuid("{A1B2C3D4-0002-4000-8000-00000000B002}");
constexpr Guid kOtherClsid = MakeGuid("{A1B2C3D4-0002-4000-8000-00000000B003}");

// The first number is the slot that InvokeMember switches on, the second the id a caller gets for
// the name. Reading and writing Text share id 201 but have slots 7 and 8, so the kind of call
// picks the row.
constexpr MemberInfo kMembers[] = {
    {7, 201, MemberKind::Get, "Text", {}, VarType::String},
    {8, 201, MemberKind::Put, "Text", {{"Value", VarType::String}}, VarType::Empty},
    {9, 202, MemberKind::Method, "Twice", {{"N", VarType::Int32}}, VarType::Int32},
    {10, 203, MemberKind::Method, "Clone", {}, VarType::Object},
    {11, 204, MemberKind::Method, "Boom", {}, VarType::Empty},
    {12, 205, MemberKind::Method, "Pick", {{"B", VarType::Bool, true, "True"}, {"D", VarType::Date, true}},
     VarType::Variant},
};
// A malformed member table stops the build here instead of failing some later test.
static_assert(CheckMembers(kMembers));
constexpr InterfaceInfo kInterface{"IFactoryTest", kIid, nullptr, kMembers};
constexpr const InterfaceInfo* kInterfaces[] = {&kInterface};
constexpr TypeLibraryInfo kLibrary{"FactoryTest", kLibId, 1, 0, "Factory Test Library", kInterfaces};

class FactoryTestObject final : public AutoObject {
public:
  FactoryTestObject() : AutoObject(kInterface) {}

protected:
  // The cases index args without checking the count, so the caller must supply one entry per
  // declared parameter. Pick shows this: called with no arguments at all, it still reads args[0]
  // and args[1].
  void InvokeMember(const MemberInfo& m, std::span<Variant> args, Variant& result) override {
    switch (m.slot) {
      case 7: result = Variant::String(text_); break;
      case 8: text_ = args[0].stringValue(); break;
      case 9: result = Variant::Int(args[0].intValue() * 2); break;
      case 10: {
        RefPtr<AutoObject> o = RefPtr<AutoObject>::Adopt(new FactoryTestObject);
        // The local RefPtr lets go of the object when this block ends, so the result needs a
        // reference of its own for the clone to live on.
        result = Variant::Object(o.get());
        break;
      }
      // The text is 10 bytes long for 8 characters, since each é takes two bytes in UTF-8. The
      // tests that cut error text to a small buffer count on exactly this layout.
      case 11: throw std::runtime_error("boom \xC3\xA9t\xC3\xA9");
      // Returns the date when one was passed and otherwise the Boolean, so a single result tells
      // whether the optional second parameter arrived and which default the first one got.
      case 12: result = args[1].IsMissing() ? Variant::Bool(args[0].boolValue()) : args[1]; break;
    }
  }

private:
  WideString text_;
};

AutoObject* MakeFactoryTestObject() { return new FactoryTestObject; }
// Stands for a class whose construction fails, so that tests can see what becomes of an exception
// thrown inside a factory.
AutoObject* MakeNothing() { throw std::runtime_error("no objects today"); }

// The library id given here ties the class to kLibrary; registration writes it under the class's
// TypeLib key.
const ClassInfo kClass{kClsid, "FactoryTestObject", "Factory Test Object", "FactoryTest.FactoryTestObject", "1.0",
                       kLibId};
const ClassInfo kOtherClass{kOtherClsid, "Refuser", "Refusing Object", "FactoryTest.Refuser", "1.0", kLibId};

// A temporary registry store with the test classes registered under this
// program's own file.
class AutomationFactoryTest : public ::testing::Test {
protected:
  // The factories go into a table shared by the whole process, not into the registry store. Each
  // test therefore starts with both factories known but with no keys in its store.
  void SetUp() override {
    RegisterClassFactory(kClass, &MakeFactoryTestObject);
    RegisterClassFactory(kOtherClass, &MakeNothing);
  }
  // Without this the factories would stay in the process-wide table and be seen by whatever test
  // runs next.
  void TearDown() override {
    UnregisterClassFactory(kClsid);
    UnregisterClassFactory(kOtherClsid);
  }
  // Any status but Ok gives a marker text, so a value that is absent cannot be mistaken for one
  // that exists and is empty.
  std::string Get(const std::string& key, const std::string& name = "") {
    std::string v;
    return RegGetString(key, name, v) == RegStatus::Ok ? v : "<missing>";
  }

  TempDir dir_;
  // Must be declared after dir_, whose path its initializer uses. Destruction runs the other way
  // round, so the variable is restored before the directory object goes.
  ScopedEnv env_{"TOLVANE_REGISTRY", dir_.Lx("registry")};
};

TEST_F(AutomationFactoryTest, RegistrationWritesTheStandardKeysAndRemovesThem) {
  // An assertion rather than an expectation, because the next line reads the first character.
  ASSERT_FALSE(RuntimeModulePath().empty());
  EXPECT_EQ(RuntimeModulePath()[0], '/');
  ASSERT_EQ(RegisterServer(kLibrary), S_OK);
  const std::string clsid = "{A1B2C3D4-0002-4000-8000-00000000B002}";
  const std::string libid = "{A1B2C3D4-0002-4000-8000-00000000B000}";
  const std::string iid = "{A1B2C3D4-0002-4000-8000-00000000B001}";
  const std::string me = RuntimeModulePath();
  // Each row is a key, a value name (empty for the key's default value) and the text expected
  // there. HELPDIR is the module's directory with its final slash: for "/opt/app/test" it would be
  // "/opt/app/".
  const struct {
    std::string key, name, value;
  } kKeys[] = {
      {"HKCR\\CLSID\\" + clsid, "", "Factory Test Object"},
      {"HKCR\\CLSID\\" + clsid + "\\InprocServer32", "", me},
      {"HKCR\\CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel", "Free"},
      {"HKCR\\CLSID\\" + clsid + "\\ProgID", "", "FactoryTest.FactoryTestObject"},
      {"HKCR\\CLSID\\" + clsid + "\\Version", "", "1.0"},
      {"HKCR\\CLSID\\" + clsid + "\\TypeLib", "", libid},
      {"HKCR\\FactoryTest.FactoryTestObject", "", "Factory Test Object"},
      {"HKCR\\FactoryTest.FactoryTestObject\\Clsid", "", clsid},
      {"HKCR\\TypeLib\\" + libid + "\\1.0", "", "Factory Test Library"},
      {"HKCR\\TypeLib\\" + libid + "\\1.0\\0\\linux64", "", me},
      {"HKCR\\TypeLib\\" + libid + "\\1.0\\FLAGS", "", "0"},
      {"HKCR\\TypeLib\\" + libid + "\\1.0\\HELPDIR", "", me.substr(0, me.rfind('/') + 1)},
      {"HKCR\\Interface\\" + iid, "", "IFactoryTest"},
      {"HKCR\\Interface\\" + iid + "\\ProxyStubClsid32", "", "{00020424-0000-0000-C000-000000000046}"},
      {"HKCR\\Interface\\" + iid + "\\TypeLib", "", libid},
      {"HKCR\\Interface\\" + iid + "\\TypeLib", "Version", "1.0"},
  };
  for (const auto& k : kKeys) EXPECT_EQ(Get(k.key, k.name), k.value) << k.key << " " << k.name;

  // Registering twice leaves one set of keys.
  std::string first, second;
  // Comparing dumps of the whole hive also catches keys that the table above does not list, such
  // as a duplicate left by the second registration.
  ASSERT_EQ(RegDumpHive(RegHive::ClassesRoot, first), RegStatus::Ok);
  ASSERT_EQ(RegisterServer(kLibrary), S_OK);
  ASSERT_EQ(RegDumpHive(RegHive::ClassesRoot, second), RegStatus::Ok);
  EXPECT_EQ(first, second);

  // A key of another class stays; ours go, including the empty LIBID key.
  ASSERT_EQ(RegSetString("HKCR\\Unrelated", "", "x"), RegStatus::Ok);
  ASSERT_EQ(UnregisterServer(kLibrary), S_OK);
  // This asks for the keys themselves, not their values, so a key left behind empty fails too.
  for (const auto& k : kKeys) EXPECT_FALSE(RegKeyExists(k.key)) << k.key;
  // The table holds only keys below the library id, so the parent needs its own check.
  EXPECT_FALSE(RegKeyExists("HKCR\\TypeLib\\" + libid));
  EXPECT_FALSE(RegKeyExists("HKCR\\CLSID\\" + clsid));
  EXPECT_TRUE(RegKeyExists("HKCR\\Unrelated"));
  // Unregistering what is not there is no error.
  EXPECT_EQ(UnregisterServer(kLibrary), S_OK);
}

TEST_F(AutomationFactoryTest, RegistrationFailsWithEFailWhenTheStoreCannotBeWritten) {
  // Writing and syncing work as usual and only the last operation fails, so the new contents get
  // as far as the disk but never take the store's place.
  static const RegistryFileOps kFailRename{
      [](int fd, const void* data, size_t size) -> long { return ::write(fd, data, size); },
      [](int fd) { return ::fsync(fd); },
      [](const char*, const char*) {
        errno = EIO;
        return -1;
      },
  };
  SetRegistryFileOps(&kFailRename);
  // The results are kept in variables so that the normal file operations are back before anything
  // is checked. The pointer is global, and leaving it set would break the later tests.
  const HRESULT reg = RegisterClass(kClass, RuntimeModulePath());
  const HRESULT lib = RegisterTypeLibrary(kLibrary, RuntimeModulePath());
  SetRegistryFileOps(nullptr);
  EXPECT_EQ(reg, E_FAIL);
  EXPECT_EQ(lib, E_FAIL);
  EXPECT_FALSE(ErrorText().empty());
  // The failed write must leave no trace: a reader sees the store as it was before, without even
  // the parent key.
  EXPECT_FALSE(RegKeyExists("HKCR\\CLSID"));
}

TEST_F(AutomationFactoryTest, CreatesByProgIdOrClsidThroughTheStore) {
  RefPtr<IDispatch> o;
  // The factory is already in the process table at this point, yet creation fails: the class has
  // to be found in the store first.
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(o);
  EXPECT_NE(ErrorText().find("FactoryTest.FactoryTestObject"), std::string::npos);
  EXPECT_EQ(CreateObject(GuidToString(kClsid), o), REGDB_E_CLASSNOTREG);

  ASSERT_EQ(RegisterClass(kClass, RuntimeModulePath()), S_OK);
  // The ProgID and the braced CLSID each come in two letter cases, because lookup must ignore case
  // for both.
  for (const std::string name : {"FactoryTest.FactoryTestObject", "factorytest.FACTORYTESTOBJECT",
                                 "{A1B2C3D4-0002-4000-8000-00000000B002}", "{a1b2c3d4-0002-4000-8000-00000000b002}"}) {
    ASSERT_EQ(CreateObject(name, o), S_OK) << name << ": " << ErrorText();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->TypeInfo(), &kInterface);
    const Variant n[] = {Variant::Utf8("21")};
    Variant r;
    // The argument is the string "21" for an Int32 parameter and the member name is in lower case,
    // so the result 42 needs both the conversion and a lookup that ignores case.
    ASSERT_EQ(InvokeByName(o.get(), "twice", kInvokeMethod, n, &r), S_OK);
    EXPECT_EQ(r.intValue(), 42);
  }
  // The last group has 11 digits instead of 12. A name that begins like a CLSID but does not parse
  // gets its own error instead of passing for an unknown ProgID.
  EXPECT_EQ(CreateObject("{A1B2C3D4-0002-4000-8000-00000000B00}", o), CO_E_CLASSSTRING);
  EXPECT_EQ(CreateObject("", o), REGDB_E_CLASSNOTREG);
  // A backslash separates registry keys, so such a name must not be followed as a path into the
  // store.
  EXPECT_EQ(CreateObject("Bad\\Name", o), REGDB_E_CLASSNOTREG);

  // A ProgID whose Clsid names a class without keys of its own.
  ASSERT_EQ(RegSetString("HKCR\\FactoryTest.Ghost\\Clsid", "", GuidToString(kOtherClsid)), RegStatus::Ok);
  // The factory of that class is registered in the process, but a ProgID alone is not enough: the
  // CLSID needs its keys too.
  EXPECT_EQ(CreateObject("FactoryTest.Ghost", o), REGDB_E_CLASSNOTREG);
  // A class registered under this file whose factory is gone.
  ASSERT_EQ(RegisterClass(kOtherClass, RuntimeModulePath()), S_OK);
  // Removes only the factory and leaves the keys, so the lookup succeeds and the failure comes
  // from the later step, with a different code from that of an unregistered class.
  UnregisterClassFactory(kOtherClsid);
  EXPECT_EQ(CreateObject("FactoryTest.Refuser", o), CLASS_E_CLASSNOTAVAILABLE);
  // A factory whose class throws.
  RegisterClassFactory(kOtherClass, &MakeNothing);
  // The exception thrown by MakeNothing must end as an error code and not pass through
  // CreateObject.
  EXPECT_EQ(CreateObject("FactoryTest.Refuser", o), E_UNEXPECTED);
  // The pointer held an object after the loop above, so this also shows that failed calls clear it
  // instead of leaving the old object there.
  EXPECT_FALSE(o);

  ASSERT_EQ(UnregisterClass(kClass), S_OK);
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), REGDB_E_CLASSNOTREG);
}

TEST_F(AutomationFactoryTest, InprocServerCountsOnlyWhenAbsoluteAndTrusted) {
  ASSERT_EQ(RegisterClass(kClass, RuntimeModulePath()), S_OK);
  const std::string key = "HKCR\\CLSID\\" + GuidToString(kClsid) + "\\InprocServer32";
  RefPtr<IDispatch> o;

  // The system form of the same absolute path is the same file.
  std::string system = RuntimeModulePath();
  // Turns "/a/b" into "\a\b", which has to resolve to the same file and so still reach this
  // program's own factories.
  for (char& c : system)
    if (c == '/') c = '\\';
  ASSERT_EQ(RegSetString(key, "", system), RegStatus::Ok);
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), S_OK) << ErrorText();

  // A bare name, a path with a folder, one starting with a dot and one with a drive letter: none
  // of them starts at the root, so all are refused before any file is looked for.
  for (const char* relative : {"test_platform", "bin/test_platform", "./x.so", "C:\\x.dll"}) {
    ASSERT_EQ(RegSetString(key, "", relative), RegStatus::Ok);
    EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), REGDB_E_CLASSNOTREG) << relative;
    EXPECT_NE(ErrorText().find("absolute"), std::string::npos);
  }

  // A hive others may write names nothing.
  ASSERT_EQ(RegSetString(key, "", RuntimeModulePath()), RegStatus::Ok);
  const std::string hive = dir_.Lx("registry/HKCR.reg");
  // Mode 0620 adds write permission for the group only, and that is already enough for the hive to
  // be refused.
  ASSERT_EQ(::chmod(hive.c_str(), 0620), 0);
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), REGDB_E_CLASSNOTREG);
  EXPECT_NE(ErrorText().find("written by others"), std::string::npos) << ErrorText();
  ASSERT_EQ(::chmod(hive.c_str(), 0600), 0);
  // The file is back at 0600, so only the directory can cause the refusal now. Whoever may write
  // to a directory can replace the files in it, whatever their own modes are.
  ASSERT_EQ(::chmod(dir_.Lx("registry").c_str(), 0777), 0);
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), REGDB_E_CLASSNOTREG);
  ASSERT_EQ(::chmod(dir_.Lx("registry").c_str(), 0700), 0);
  // Creation works again once both modes are restored, so the refusals above came from the modes
  // and not from damaged contents.
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), S_OK) << ErrorText();
  // A hive owned by another user (only root can arrange that).
  if (::geteuid() == 0) {
    // The mode stays as it was and only the owner changes, so ownership is tested apart from
    // permissions.
    ASSERT_EQ(::chown(hive.c_str(), 65534, 65534), 0);
    EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), REGDB_E_CLASSNOTREG);
    ASSERT_EQ(::chown(hive.c_str(), 0, 0), 0);
    EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), S_OK) << ErrorText();
  }
}

TEST_F(AutomationFactoryTest, AnotherLibraryGoesThroughTheLoader) {
  ASSERT_EQ(RegisterClass(kClass, RuntimeModulePath()), S_OK);
  const std::string key = "HKCR\\CLSID\\" + GuidToString(kClsid) + "\\InprocServer32";
  RefPtr<IDispatch> o;
  // A copy of this program is another file: the loader cannot load it.
  const std::string copy = dir_.Lx("copy.so");
  std::filesystem::copy_file(RuntimeModulePath(), copy);
  ASSERT_EQ(RegSetString(key, "", copy), RegStatus::Ok);
  // The copy has the same contents but is a different file, so the factories of this process must
  // not answer for it even though they know the CLSID.
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), CO_E_DLLNOTFOUND);
  EXPECT_NE(ErrorText().find(copy), std::string::npos) << ErrorText();
  ASSERT_EQ(RegSetString(key, "", dir_.Lx("missing.so")), RegStatus::Ok);
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), CO_E_DLLNOTFOUND);
  // A real library without DllGetClassObject.
  std::string libz;
  // The library may lie in either directory; if both paths exist, the last one is taken.
  for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
    if (std::filesystem::exists(p)) libz = p;
  // Without the library the test fails instead of skipping the case below.
  ASSERT_FALSE(libz.empty());
  ASSERT_EQ(RegSetString(key, "", libz), RegStatus::Ok);
  // The code is the same as for a file that cannot be loaded. Only the error text, which names the
  // absent entry point, tells the two cases apart.
  EXPECT_EQ(CreateObject("FactoryTest.FactoryTestObject", o), CO_E_DLLNOTFOUND);
  EXPECT_NE(ErrorText().find("DllGetClassObject"), std::string::npos) << ErrorText();
  EXPECT_FALSE(o);
}

TEST_F(AutomationFactoryTest, EntryPointsServeTheFactoriesAndCountObjects) {
  void* raw = nullptr;
  // A well-formed id that belongs to no class, so it is refused as unknown and not as a bad
  // argument.
  EXPECT_EQ(DllGetClassObject(&kLibId, &IID_IClassFactory, &raw), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(DllGetClassObject(nullptr, &IID_IClassFactory, &raw), E_INVALIDARG);
  EXPECT_EQ(DllGetClassObject(&kClsid, &IID_IClassFactory, nullptr), E_POINTER);
  EXPECT_EQ(DllGetClassObject(&kClsid, &IID_IDispatch, &raw), E_NOINTERFACE);
  // The counts below mean something only if they start from nothing, so an object still alive from
  // an earlier step ends the test here.
  ASSERT_EQ(CanUnloadNow(), S_OK);
  ASSERT_EQ(DllGetClassObject(&kClsid, &IID_IClassFactory, &raw), S_OK);
  // The pointer came back as void*, so it must be cast to exactly the interface that was asked
  // for.
  auto* factory = static_cast<IClassFactory*>(raw);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // a factory is out

  void* made = nullptr;
  // Any outer object that is not null asks for aggregation, which the factory refuses; the factory
  // itself merely serves as a pointer at hand.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IDispatch, &made),
            CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &made), E_NOINTERFACE);
  EXPECT_EQ(made, nullptr);
  // Asks for the test's own interface id, and the result is used as IDispatch below: the object's
  // own interface is reached through that pointer.
  ASSERT_EQ(factory->CreateInstance(nullptr, kIid, &made), S_OK);
  EXPECT_EQ(factory->LockServer(true), S_OK);
  factory->Release();
  auto* object = static_cast<IDispatch*>(made);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // an object and a lock
  object->Release();
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the lock
  EXPECT_EQ(factory->LockServer(false), S_OK);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);

  // The registry keeps the registration order; a second registration of a
  // CLSID replaces the first in its place.
  std::vector<ClassInfo> classes = RegisteredClasses();
  // At least two, not exactly two, since the table is shared by the process and may hold other
  // classes.
  ASSERT_GE(classes.size(), 2u);
  // Captures the list by reference, so after the list is fetched again below the same lambda
  // searches the new one. It gives -1 for a class that is not there.
  auto at = [&](const Guid& g) {
    for (size_t i = 0; i < classes.size(); ++i)
      if (classes[i].clsid == g) return int(i);
    return -1;
  };
  const int first = at(kClsid), second = at(kOtherClsid);
  EXPECT_LT(first, second);
  RegisterClassFactory(kClass, &MakeFactoryTestObject);
  classes = RegisteredClasses();
  EXPECT_EQ(at(kClsid), first);
}

// ---- The C interface ------------------------------------------------------------------

std::string CError() {
  // Longer texts are cut to fit the buffer. A negative result is an error code and not a length,
  // so the buffer is not read in that case.
  char buf[256];
  const int32_t n = tv_error_text(buf, sizeof buf);
  return n >= 0 ? std::string(buf) : "<no text>";
}

TEST_F(AutomationFactoryTest, CInterfaceCreatesInvokesAndReleases) {
  // Starts at a value that is neither zero nor a handle, so the check below shows that the failed
  // call itself wrote 0.
  int32_t h = -5;
  EXPECT_EQ(tv_create("FactoryTest.FactoryTestObject", &h), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(h, 0);
  EXPECT_NE(CError().find("FactoryTest.FactoryTestObject"), std::string::npos);
  ASSERT_EQ(RegisterServer(kLibrary), S_OK);
  ASSERT_EQ(tv_create("FactoryTest.FactoryTestObject", &h), S_OK) << CError();
  ASSERT_GT(h, 0);

  // Strings: zero-terminated, or counted with NULs inside; back as UTF-8.
  tv_value arg{};
  arg.type = TV_STRING;
  // Five bytes: a, NUL, b and the two bytes of é. Read as zero-terminated, the string would end
  // after the first letter, so the count of 5 is what carries the rest.
  arg.s = "a\0b\xC3\xA9";
  arg.len = 5;
  tv_value r{};
  ASSERT_EQ(tv_invoke(h, "Text", TV_PUT, 1, &arg, &r), S_OK);
  EXPECT_EQ(r.type, TV_EMPTY);
  ASSERT_EQ(tv_invoke(h, "TEXT", TV_GET, 0, nullptr, &r), S_OK);
  ASSERT_EQ(r.type, TV_STRING);
  ASSERT_EQ(r.len, 5);
  EXPECT_EQ(std::string(r.s, 5), std::string("a\0b\xC3\xA9", 5));
  // A NUL follows the counted bytes and is not part of len, so C code can also use the result as
  // an ordinary string if it holds no NUL itself.
  EXPECT_EQ(r.s[5], '\0');
  EXPECT_EQ(tv_value_clear(&r), S_OK);
  EXPECT_EQ(r.type, TV_EMPTY);
  EXPECT_EQ(r.s, nullptr);

  arg.s = "21";
  // A length of -1 means that the string ends at its NUL. The type is still TV_STRING from above,
  // so "21" has to be converted to a number.
  arg.len = -1;
  ASSERT_EQ(tv_invoke(h, "Twice", TV_METHOD_OR_GET, 1, &arg, &r), S_OK);
  EXPECT_EQ(r.type, TV_INTEGER);
  EXPECT_EQ(r.i, 42);
  // The result may be the argument's own storage.
  ASSERT_EQ(tv_invoke(h, "Twice", TV_METHOD, 1, &r, &r), S_OK);
  // The call read 42 from r before writing 84 to it; clearing the result before the arguments were
  // read would have lost the input.
  EXPECT_EQ(r.type, TV_INTEGER);
  EXPECT_EQ(r.i, 84);

  // Optional parameters, Booleans and dates.
  ASSERT_EQ(tv_invoke(h, "Pick", TV_METHOD, 0, nullptr, &r), S_OK);
  EXPECT_EQ(r.type, TV_BOOLEAN);
  // With no arguments, B takes its declared default True and D counts as missing, so Pick returns
  // the Boolean. True is -1 in Automation, not 1.
  EXPECT_EQ(r.i, -1);
  tv_value pick[2] = {};
  pick[0].type = TV_BOOLEAN;
  pick[1].type = TV_STRING;
  pick[1].s = "12/14/2025 7:30:00 PM";
  pick[1].len = -1;
  ASSERT_EQ(tv_invoke(h, "Pick", TV_METHOD, 2, pick, &r), S_OK);
  EXPECT_EQ(r.type, TV_DATE);
  // Automation dates count days from 30 December 1899, which makes 14 December 2025 day 46005.
  // Half past seven in the evening is 19.5 / 24 = 0.8125 of a day.
  EXPECT_DOUBLE_EQ(r.d, 46005.8125);

  // An object result is a new handle, released on its own.
  ASSERT_EQ(tv_invoke(h, "Clone", TV_METHOD, 0, nullptr, &r), S_OK);
  ASSERT_EQ(r.type, TV_OBJECT);
  const int32_t clone = r.i;
  EXPECT_NE(clone, h);
  tv_value objArg{};
  objArg.type = TV_OBJECT;
  objArg.i = clone;
  // The handle is alive here, so the refusal is about the type: an object does not convert to the
  // String that Text takes.
  EXPECT_EQ(tv_invoke(h, "Text", TV_PUT, 1, &objArg, &r), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(tv_release(clone), S_OK);
  // A released handle is dead at once, and releasing it again is reported as an error, not
  // ignored.
  EXPECT_EQ(tv_release(clone), E_INVALIDARG);
  // The same argument gave a type mismatch while the handle lived, so the handle is looked up
  // before any conversion is tried.
  EXPECT_EQ(tv_invoke(h, "Text", TV_PUT, 1, &objArg, &r), E_INVALIDARG);  // a dead handle as an argument

  // A member's exception, its text cut at a character boundary.
  ASSERT_EQ(tv_invoke(h, "Boom", TV_METHOD, 0, nullptr, &r), E_UNEXPECTED);
  EXPECT_EQ(CError(), "boom \xC3\xA9t\xC3\xA9");
  char small[8];
  // Eight bytes leave room for seven and the NUL: "boom " takes five and the first é two. The
  // return value is the full length of 10 and not what was copied, so a caller can tell that the
  // text was cut.
  EXPECT_EQ(tv_error_text(small, 8), 10);
  EXPECT_STREQ(small, "boom \xC3\xA9");
  // Six usable bytes would end in the middle of é, so the cut moves back to five.
  EXPECT_EQ(tv_error_text(small, 7), 10);
  EXPECT_STREQ(small, "boom ");  // never half of "é"
  // A null buffer of size 0 asks only for the length; a null buffer with any other size is an
  // error.
  EXPECT_EQ(tv_error_text(nullptr, 0), 10);
  EXPECT_EQ(tv_error_text(nullptr, 4), E_INVALIDARG);
  EXPECT_EQ(tv_error_text(small, -1), E_INVALIDARG);

  int32_t id = 0;
  ASSERT_EQ(tv_get_id(h, "twice", &id), S_OK);
  // The id from the second column of the member table, not slot 9.
  EXPECT_EQ(id, 202);
  EXPECT_EQ(tv_get_id(h, "Nope", &id), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(tv_release(h), S_OK);
}

TEST_F(AutomationFactoryTest, CInterfaceRefusesBadHandlesAndNulls) {
  ASSERT_EQ(RegisterServer(kLibrary), S_OK);
  int32_t h = 0;
  ASSERT_EQ(tv_create("{A1B2C3D4-0002-4000-8000-00000000B002}", &h), S_OK) << CError();
  tv_value r{};
  tv_value arg{};
  int32_t id = 0;
  // Unlike a failed lookup, which sets the handle to 0, this call must leave h alone: the checks
  // below go on using it and the last line releases it.
  EXPECT_EQ(tv_create(nullptr, &h), E_INVALIDARG);
  EXPECT_EQ(tv_create("FactoryTest.FactoryTestObject", nullptr), E_INVALIDARG);
  EXPECT_EQ(tv_invoke(h, nullptr, TV_METHOD, 0, nullptr, &r), E_INVALIDARG);
  EXPECT_EQ(tv_invoke(h, "Twice", TV_METHOD, 0, nullptr, nullptr), E_INVALIDARG);
  // A count of one with no array behind it must be refused before anything is read from the array.
  EXPECT_EQ(tv_invoke(h, "Twice", TV_METHOD, 1, nullptr, &r), E_INVALIDARG);
  EXPECT_EQ(tv_invoke(h, "Twice", TV_METHOD, -1, &arg, &r), E_INVALIDARG);
  for (int32_t kind : {0, 5, 8, -1}) EXPECT_EQ(tv_invoke(h, "Twice", kind, 0, nullptr, &r), E_INVALIDARG) << kind;
  EXPECT_EQ(tv_get_id(h, nullptr, &id), E_INVALIDARG);
  EXPECT_EQ(tv_get_id(h, "Twice", nullptr), E_INVALIDARG);
  EXPECT_EQ(tv_value_clear(nullptr), E_INVALIDARG);
  // Zero, negative numbers and a number far above the one just handed out; each of the three calls
  // has to check the handle for itself.
  for (int32_t bad : {0, -1, h + 100000, INT32_MIN}) {
    EXPECT_EQ(tv_invoke(bad, "Twice", TV_METHOD, 0, nullptr, &r), E_INVALIDARG) << bad;
    EXPECT_EQ(tv_get_id(bad, "Twice", &id), E_INVALIDARG) << bad;
    EXPECT_EQ(tv_release(bad), E_INVALIDARG) << bad;
  }
  // A handle of another kind is no object handle.
  auto schedule = std::make_shared<ScheduleValue>();
  const int32_t sh = AddScheduleHandle(schedule);
  EXPECT_EQ(tv_invoke(sh, "Twice", TV_METHOD, 0, nullptr, &r), E_INVALIDARG);
  EXPECT_EQ(tv_release(sh), E_INVALIDARG);
  // The refused release must not have removed the schedule: a number is valid only together with
  // its kind.
  EXPECT_TRUE(FindScheduleHandle(sh));
  // tv_release does not take this kind, so the handle is removed directly; otherwise it would
  // outlive the test.
  RemoveHandle(HandleKind::ScheduleValue, sh);
  // Bad values.
  arg.type = 42;
  EXPECT_EQ(tv_invoke(h, "Twice", TV_METHOD, 1, &arg, &r), DISP_E_BADVARTYPE);
  arg.type = TV_STRING;
  arg.s = nullptr;
  // A null string with a length above zero promises bytes that are not there.
  arg.len = 3;
  EXPECT_EQ(tv_invoke(h, "Twice", TV_METHOD, 1, &arg, &r), E_INVALIDARG);
  arg.s = "1";
  // Only -1 stands for a zero-terminated string; other negative lengths are errors.
  arg.len = -2;
  EXPECT_EQ(tv_invoke(h, "Twice", TV_METHOD, 1, &arg, &r), E_INVALIDARG);
  arg.len = -1;
  // The argument is valid again, so only the kind of call is wrong: Twice exists as a method and
  // has no row for writing.
  EXPECT_EQ(tv_invoke(h, "Twice", TV_PUT, 1, &arg, &r), DISP_E_MEMBERNOTFOUND);
  // After a failed call the result is empty, so a caller may inspect or clear it without checking
  // first.
  EXPECT_EQ(r.type, TV_EMPTY);
  EXPECT_EQ(tv_release(h), S_OK);
}

TEST_F(AutomationFactoryTest, CInterfaceFromManyThreads) {
  ASSERT_EQ(RegisterServer(kLibrary), S_OK);
  std::vector<std::thread> threads;
  // The threads only count their failures, and the main thread does the one check at the end. An
  // ASSERT inside the lambda would leave just the lambda and not the test.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        int32_t h = 0;
        if (tv_create("FactoryTest.FactoryTestObject", &h) != S_OK) {
          ++failures;
          // There is no handle to use or release in this round, so the rest is skipped.
          continue;
        }
        tv_value arg{};
        arg.type = TV_INTEGER;
        // Every round of every thread gets its own number, from 0 to 5039, so a result delivered
        // to the wrong thread would show as a wrong product.
        arg.i = t * 1000 + i;
        tv_value r{};
        if (tv_invoke(h, "Twice", TV_METHOD, 1, &arg, &r) != S_OK || r.i != 2 * arg.i) ++failures;
        // The error text is read back on the thread whose call failed, while others run their own
        // calls; it must still be the text of this failure.
        if (tv_invoke(h, "Boom", TV_METHOD, 0, nullptr, &r) != E_UNEXPECTED || CError() != "boom \xC3\xA9t\xC3\xA9")
          ++failures;
        if (tv_release(h) != S_OK) ++failures;
      }
    });
  // The threads use the counter by reference, so all of them must end before it is read and goes
  // out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
