// Records the glog lines that a test's code writes, for the tests that check
// log lines in process.
#pragma once

#include <glog/logging.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Records every glog line written while it lives.
class LogCapture : public google::LogSink {
  public:
    LogCapture() { google::AddLogSink(this); }
    ~LogCapture() override { google::RemoveLogSink(this); }

    using google::LogSink::send;
    void send(google::LogSeverity severity, const char*, const char*, int,
              const google::LogMessageTime&, const char* message, size_t len) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.push_back({severity, std::string(message, len)});
    }

    // Lines of `severity` that contain `text`.
    int count(google::LogSeverity severity, const std::string& text) {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (auto& l : _lines)
            n += (l.first == severity && l.second.find(text) != std::string::npos);
        return n;
    }
    std::vector<std::string> lines(google::LogSeverity severity) {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> out;
        for (auto& l : _lines)
            if (l.first == severity) out.push_back(l.second);
        return out;
    }
    // Waits up to 20 s for a line of `severity` that contains `text`.
    bool waitFor(google::LogSeverity severity, const std::string& text) {
        for (int i = 0; i < 2000 && count(severity, text) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return count(severity, text) > 0;
    }

  private:
    std::mutex _mutex;
    std::vector<std::pair<google::LogSeverity, std::string>> _lines;
};
