// Standard error of the test process, caught in a file while a StderrCapture lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

// Standard error is swapped for a temporary file for the object's lifetime, and the original
// descriptor is put back when it is destroyed; copying is deleted so that the saved descriptor is
// restored and closed only once.
class StderrCapture {
public:
    // The flush comes first so that output buffered before the swap reaches the real stream. If
    // tmpfile fails, fd 2 is left as it was and Lines finds nothing.
    StderrCapture() : file_(std::tmpfile()) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        if (file_) ::dup2(::fileno(file_), 2);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture() {
        std::fflush(stderr);
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
        }
        if (file_) std::fclose(file_);
    }

    // The lines written so far that start with prefix.
    std::vector<std::string> Lines(const std::string& prefix) const {
        std::fflush(stderr);
        std::string all;
        char buf[4096];
        ssize_t n;
        // pread starts at offset zero and leaves the shared file offset alone, so later writes
        // through fd 2 keep appending after the captured text.
        for (off_t at = 0; file_ && (n = ::pread(::fileno(file_), buf, sizeof buf, at)) > 0; at += n)
            all.append(buf, static_cast<size_t>(n));
        std::vector<std::string> lines;
        for (size_t start = 0; start < all.size();) {
            size_t end = all.find('\n', start);
            // A last line with no newline still counts.
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(start, end - start);
            if (line.rfind(prefix, 0) == 0) lines.push_back(std::move(line));
            start = end + 1;
        }
        return lines;
    }

private:
    std::FILE* file_;
    int saved_ = -1;
};
