// The server run again each time a run ends, as the service does.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/server_process.h"

// Runs the server again each time a run ends, as the service does, until
// stopped; keeps every run's console, status and records.
class restarting_server {
public:
    struct run {
        std::string out, err;
        int status;
        std::vector<log_record> records;
    };

    restarting_server(server_options options, int restart_delay_ms)
        : options_(std::move(options)), delay_ms_(restart_delay_ms)
    {
        thread_ = std::thread([this] { loop(); });
    }
    ~restarting_server() { stop(); }

    // Stops restarting and ends the run that waits for a client.
    std::vector<run> stop()
    {
        stopping_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (current_)
                current_->send_signal(SIGKILL);
        }
        if (thread_.joinable())
            thread_.join();
        return runs_;
    }

    // Ends the current run (the next one starts after the delay).
    void kill_current()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (current_)
            current_->send_signal(SIGKILL);
    }
    // How many runs have ended so far.
    size_t runs_ended()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return runs_.size();
    }
    // The records of the run that is going on now (none between runs).
    std::vector<log_record> current_records()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_ ? current_->records() : std::vector<log_record>();
    }

    // Whether a run is going on (between runs, none).
    bool serving()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return current_ != nullptr;
    }
    // The records of every run so far, the one going on now last.
    std::vector<log_record> records_so_far()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<log_record> all;
        for (auto &r : runs_)
            all.insert(all.end(), r.records.begin(), r.records.end());
        if (current_) {
            auto now = current_->records();
            all.insert(all.end(), now.begin(), now.end());
        }
        return all;
    }

private:
    void loop()
    {
        while (!stopping_) {
            auto s = std::make_unique<server_process>(options_);
            server_process *p = s.get();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_ || !p->start())
                    break;
                current_ = std::move(s);
            }
            int status = p->wait();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && stopping_))
                    runs_.push_back({p->out, p->err, exit_code(status), p->records()});
                current_.reset();
            }
            usleep(delay_ms_ * 1000);
        }
    }

    server_options options_;
    int delay_ms_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::unique_ptr<server_process> current_;
    std::vector<run> runs_;
    std::thread thread_;
};
