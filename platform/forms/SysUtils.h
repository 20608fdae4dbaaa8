// Exceptions and text conversions of the form library.
//
// The conversions raise as the windows expect: StrToInt and StrToFloat take
// the whole text or raise EConvertError, whose message the application's
// standard error box shows when it leaves an event handler.
#pragma once

#include <exception>
#include <string>

namespace forms {

// Base of everything the form library raises; the message is what the
// standard error box shows.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const { return message_; }

private:
    std::string message_;
};

class EConvertError : public Exception {
public:
    using Exception::Exception;
};

class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};

// A whole decimal integer: optional leading blanks, an optional sign, digits,
// nothing after; within 32 bits. Otherwise EConvertError
// "'<text>' is not a valid integer value".
int StrToInt(const std::string& text);

// A whole number in the user's notation: optional blanks around it, an
// optional sign, digits with at most one decimal separator (the user's), an
// optional exponent. Otherwise EConvertError
// "'<text>' is not a valid floating point value".
double StrToFloat(const std::string& text);

std::string IntToStr(long long value);

// General format with up to 15 significant digits and the user's decimal
// separator: 0.1 gives "0.1", 1e20 gives "1E20", 1.5e-7 gives "1.5E-7".
std::string FloatToStr(double value);

// The decimal separator of the user's locale.
char DecimalSeparator();

// printf and scanf in the C locale, whatever locale the process is in, so
// that "%lg" always means a point as decimal separator.
std::string FormatC(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ScanC(const std::string& text, const char* format, ...) __attribute__((format(scanf, 2, 3)));

}  // namespace forms
