// Query parameters of plain HTTP requests, and the URL escaping the status
// web module's links use. Plain functions of their arguments: any thread may
// call them.
#pragma once

#include <string>
#include <string_view>

#include "rpc/RtcHttp.h"

namespace hyfs {

// The value of the first parameter in aRequest's query (the part of the
// target after "?", parameters joined by "&", name and value by "=") whose
// URL-decoded name equals aName when the ASCII letters of both are compared
// in upper case. The value comes back still URL-encoded. aDefault when no
// parameter has that name; a parameter without "=" has the empty value.
std::string GetQueryParam(const TRtcHttpRequest& aRequest, std::string_view aName, std::string_view aDefault);

// "%" followed by two hexadecimal digits gives that byte; everything else,
// "+" and a "%" without two digits after it included, stays as it is.
std::string URLDecode(std::string_view aText);

// Every byte but the unreserved characters (ASCII letters and digits, "-",
// ".", "_", "~") and "/" as "%" with two upper-case hexadecimal digits. The
// result holds no character that means anything in HTML markup either.
std::string URLEncode(std::string_view aText);

}  // namespace hyfs
