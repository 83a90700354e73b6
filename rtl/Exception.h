#pragma once
// The run-time's base exception type and its own error classes. Every failure in the system is an
// exception that carries one message text and can name its class for the unhandled-exception
// report.
#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  virtual const char* ClassName() const { return "Exception"; }

 private:
  std::string message_;
};

// Declares an exception class that only adds its name to the tree.
#define DECLARE_EXCEPTION_CLASS(Name, Base)                  \
  class Name : public Base {                                 \
   public:                                                   \
    using Base::Base;                                        \
    const char* ClassName() const override { return #Name; } \
  }

// Text that is not a valid integer.
DECLARE_EXCEPTION_CLASS(EConvertError, Exception);
// A failed read or write of a file or of standard output.
DECLARE_EXCEPTION_CLASS(EInOutError, Exception);
// An object assigned from an object of a type it cannot copy.
DECLARE_EXCEPTION_CLASS(EAssignError, Exception);
