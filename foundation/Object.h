// Root of the class hierarchy and the general exception class.
//
// TObject is the base of every object that is handled through a base
// reference (hash keys, collection entries, cached records): it has a virtual
// destructor, so deleting through a TObject* frees the whole object, and a
// class name for messages. Exception is the one general exception class; the
// units derive their own (ECompareException, ...) from it.
#pragma once
#include <exception>
#include <string>

class TObject {
public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;

  // The name of the object's most derived class without namespace
  // qualifiers ("tStringNoCase"). Derived classes need not override it.
  virtual std::string ClassName() const;
};

// The class name of an object, or "nil" for no object.
std::string ClassNameOf(const TObject* object);

class Exception : public std::exception {
public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }

private:
  std::string message_;
};
