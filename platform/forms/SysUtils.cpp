// Exceptions and text conversions of the form library.
//
// StrToInt takes leading blanks, a sign and digits, nothing else; StrToFloat
// the user's notation with the system locale's decimal separator, checked by
// hand before the C conversion reads it; FloatToStr writes fifteen
// significant digits with that separator. FormatC and ScanC are printf and
// scanf in the C locale, switched for the calling thread only, so that their
// numbers are the same whatever the user's locale.
#include "SysUtils.h"

#include <QLocale>
#include <QString>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace forms {

namespace {

// One C locale object for the whole process; never freed.
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Switches the calling thread to the C locale for one scope.
class CLocaleScope {
public:
    CLocaleScope() : old_(uselocale(CLocale())) {}
    ~CLocaleScope() { uselocale(old_); }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t old_;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

[[noreturn]] void ConvertError(const char* pattern, const std::string& text) {
    throw EConvertError("'" + text + "' " + pattern);
}

}  // namespace

int StrToInt(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) ConvertError("is not a valid integer value", text);
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (!IsDigit(text[i])) ConvertError("is not a valid integer value", text);
        value = value * 10 + (text[i] - '0');
        if (value > static_cast<long long>(INT_MAX) + 1) ConvertError("is not a valid integer value", text);
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) ConvertError("is not a valid integer value", text);
    return static_cast<int>(value);
}

double StrToFloat(const std::string& text) {
    const char separator = DecimalSeparator();
    // Checked by hand, so that nothing but the user's notation passes; the
    // text is then rewritten with a point for the C conversion.
    std::string number;
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
    int digits = 0;
    while (i < text.size() && IsDigit(text[i])) number += text[i++], ++digits;
    if (i < text.size() && text[i] == separator) {
        number += '.';
        ++i;
        while (i < text.size() && IsDigit(text[i])) number += text[i++], ++digits;
    }
    if (digits == 0) ConvertError("is not a valid floating point value", text);
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        number += 'e';
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
        int expDigits = 0;
        while (i < text.size() && IsDigit(text[i])) number += text[i++], ++expDigits;
        if (expDigits == 0) ConvertError("is not a valid floating point value", text);
    }
    while (i < text.size() && text[i] == ' ') ++i;
    if (i != text.size()) ConvertError("is not a valid floating point value", text);
    const double value = strtod_l(number.c_str(), nullptr, CLocale());
    if (!std::isfinite(value)) ConvertError("is not a valid floating point value", text);
    return value;
}

std::string IntToStr(long long value) {
    return std::to_string(value);
}

std::string FloatToStr(double value) {
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    if (value == 0) return "0";
    // Fifteen significant digits and the decimal exponent.
    const std::string sci = FormatC("%.14e", value);
    const size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (size_t i = negative ? 1 : 0; i < e; ++i)
        if (IsDigit(sci[i])) digits += sci[i];
    const int exponent = std::atoi(sci.c_str() + e + 1);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

    const char separator = DecimalSeparator();
    std::string out = negative ? "-" : "";
    if (exponent >= 15 || exponent < -5) {
        out += digits[0];
        if (digits.size() > 1) out += separator + digits.substr(1);
        out += "E" + std::to_string(exponent);
    } else if (exponent < 0) {
        out += "0";
        out += separator;
        out += std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        const size_t whole = static_cast<size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits + std::string(whole - digits.size(), '0');
        } else {
            out += digits.substr(0, whole);
            out += separator;
            out += digits.substr(whole);
        }
    }
    return out;
}

char DecimalSeparator() {
    const QString point = QLocale::system().decimalPoint();
    if (point.size() == 1 && point[0].unicode() < 0x80) return static_cast<char>(point[0].unicode());
    return '.';
}

std::string FormatC(const char* format, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    char small[128];
    const int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (n < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else {
        out.resize(static_cast<size_t>(n) + 1);
        vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<size_t>(n));
    }
    va_end(copy);
    return out;
}

int ScanC(const std::string& text, const char* format, ...) {
    CLocaleScope scope;
    va_list args;
    va_start(args, format);
    const int n = vsscanf(text.c_str(), format, args);
    va_end(args);
    return n;
}

}  // namespace forms
