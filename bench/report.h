// What plxm-bench prints: Markdown tables (the figures, the goals with PASS
// or FAIL, the scale tables) and the line that says where they were taken,
// so that docs/performance.md can take a run as it is.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

inline std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char *f, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// "p50 / p99 ms" of a latency, or "none" when nothing came.
inline std::string ms_pair(double p50, double p99, int digits = 2)
{
    if (p50 < 0)
        return "none";
    return fmt("%.*f / %.*f ms", digits, p50, digits, p99);
}

// How many times the floor's figure the library's is.
inline std::string ratio(double lib, double floor)
{
    if (floor <= 0 || lib < 0)
        return "—";
    return fmt("%.1f×", lib / floor);
}

class Table {
public:
    Table(std::string title, std::vector<std::string> head) : title_(std::move(title)), head_(std::move(head)) {}

    // A row; shown on stderr at once, as the run's progress.
    void add(std::vector<std::string> cells)
    {
        std::string line;
        for (size_t i = 0; i < cells.size(); i++)
            line += (i ? " | " : "  ") + cells[i];
        std::fprintf(stderr, "%s\n", line.c_str());
        rows_.push_back(std::move(cells));
    }

    void print(FILE *out) const
    {
        if (!title_.empty())
            std::fprintf(out, "%s\n\n", title_.c_str());
        print_row(out, head_);
        std::string rule = "|";
        for (size_t i = 0; i < head_.size(); i++)
            rule += "---|";
        std::fprintf(out, "%s\n", rule.c_str());
        for (const auto &r : rows_)
            print_row(out, r);
        std::fprintf(out, "\n");
    }

private:
    static void print_row(FILE *out, const std::vector<std::string> &cells)
    {
        std::string line = "|";
        for (const std::string &c : cells)
            line += " " + c + " |";
        std::fprintf(out, "%s\n", line.c_str());
    }

    std::string title_;
    std::vector<std::string> head_;
    std::vector<std::vector<std::string>> rows_;
};

// The goals, printed in the order they were named, each PASS or FAIL as the
// run measured it; one it never measured fails.
class Goals {
public:
    explicit Goals(std::vector<std::string> order) : order_(std::move(order)) {}

    void set(const std::string &text, bool pass, const std::string &measured)
    {
        got_[text] = {pass, measured};
        std::fprintf(stderr, "  goal: %s: %s, %s\n", text.c_str(), measured.c_str(), pass ? "PASS" : "FAIL");
    }

    void print(FILE *out) const
    {
        std::fprintf(out, "| goal | measured | |\n|---|---|---|\n");
        int met = 0;
        for (const std::string &text : order_) {
            auto it = got_.find(text);
            bool pass = it != got_.end() && it->second.first;
            std::string measured = it != got_.end() ? it->second.second : "not measured";
            std::fprintf(out, "| %s | %s | %s |\n", text.c_str(), measured.c_str(), pass ? "PASS" : "FAIL");
            met += pass ? 1 : 0;
        }
        std::fprintf(out, "\n%d of %zu goals met\n\n", met, order_.size());
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::pair<bool, std::string>> got_;
};

// ---- Where the run was taken ---------------------------------------------------

inline std::string first_line_of(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The processor, how many, whether the system runs under a hypervisor, the
// kernel and the distribution.
inline std::string machine_text()
{
    std::string cpu = "?";
    bool virtual_machine = false;
    std::ifstream ci("/proc/cpuinfo");
    std::string line;
    while (std::getline(ci, line)) {
        if (cpu == "?" && line.rfind("model name", 0) == 0)
            cpu = line.substr(line.find(':') + 2);
        if (line.rfind("flags", 0) == 0 && line.find(" hypervisor") != std::string::npos)
            virtual_machine = true;
    }
    std::string os = "?";
    std::ifstream oi("/etc/os-release");
    while (std::getline(oi, line)) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            os = line.substr(12);
            if (os.size() >= 2 && os.front() == '"')
                os = os.substr(1, os.size() - 2);
        }
    }
    return fmt("%s, %ld processors%s, Linux %s, %s", cpu.c_str(), sysconf(_SC_NPROCESSORS_ONLN),
               virtual_machine ? " (a virtual machine)" : "", first_line_of("/proc/sys/kernel/osrelease").c_str(),
               os.c_str());
}

// The three load averages of /proc/loadavg.
inline std::string load_average()
{
    std::string line = first_line_of("/proc/loadavg");
    size_t cut = 0;
    for (int spaces = 0; cut < line.size(); cut++) {
        if (line[cut] == ' ' && ++spaces == 3)
            break;
    }
    return line.substr(0, cut);
}

// The commit of the source tree the run starts in (make bench runs from the
// top of it), "-dirty" when it has changes; "unknown" outside a repository.
inline std::string source_commit()
{
    std::string out;
    if (FILE *p = popen("git describe --always --dirty --abbrev=10 2>/dev/null", "r")) {
        char buf[128];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out.empty() ? "unknown" : out;
}

} // namespace bench
