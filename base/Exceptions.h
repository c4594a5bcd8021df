// The error classes of the whole system.
//
// Every error the programs raise is one of these. A remote function that fails
// answers "<message> (<class name>)", so each class reports the class name that
// peers know it by through ClassName(). Classes carry nothing but their message.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace hyfs {

class Exception : public std::exception {
 public:
  explicit Exception(std::string aMessage) : FMessage(std::move(aMessage)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return FMessage; }
  const char* what() const noexcept override { return FMessage.c_str(); }
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string FMessage;
};

#define HYFS_DECLARE_EXCEPTION(Name, Base)                            \
  class Name : public Base {                                          \
   public:                                                            \
    using Base::Base;                                                 \
    const char* ClassName() const noexcept override { return #Name; } \
  }

HYFS_DECLARE_EXCEPTION(EConvertError, Exception);
HYFS_DECLARE_EXCEPTION(EInOutError, Exception);
HYFS_DECLARE_EXCEPTION(EStreamError, Exception);
HYFS_DECLARE_EXCEPTION(EFOpenError, EStreamError);
HYFS_DECLARE_EXCEPTION(EFCreateError, EStreamError);
HYFS_DECLARE_EXCEPTION(EArgumentException, Exception);
HYFS_DECLARE_EXCEPTION(EPathTooLongException, Exception);
HYFS_DECLARE_EXCEPTION(EInOutArgumentException, EArgumentException);
HYFS_DECLARE_EXCEPTION(EDirectoryNotFoundException, EInOutError);
HYFS_DECLARE_EXCEPTION(EFileNotFoundException, EInOutError);
HYFS_DECLARE_EXCEPTION(EPathNotFoundException, EInOutError);
HYFS_DECLARE_EXCEPTION(ERtcExecuteError, Exception);
// Declared for peers that know them; nothing here raises them.
HYFS_DECLARE_EXCEPTION(EVSSCreateException, Exception);
HYFS_DECLARE_EXCEPTION(EDriveDoesNotExistException, Exception);

#undef HYFS_DECLARE_EXCEPTION

}  // namespace hyfs
