#pragma once
// A process's or a thread's line of /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat: "pid (name) state ppid ...". The name is the
// program's own choice and may hold blanks, parentheses and line feeds, so
// the fields are counted from its last ')', never from the start of the
// line.

#include <optional>
#include <string>
#include <string_view>

namespace qen {

class ProcStat {
public:
    // The fields of the line (the file's whole text); nothing when it
    // holds no name.
    static std::optional<ProcStat> Parse(std::string_view line);
    // The same from the file; nothing when it cannot be read (the process
    // or thread has ended) or holds no name.
    static std::optional<ProcStat> Read(const std::string& path);

    // The state letter ('R' running or ready to run, 'S' asleep, ...);
    // '\0' when the line ends at the name.
    char State() const;
    // Whether the process or thread runs or is ready to run.
    bool IsRunnable() const { return State() == 'R'; }
    // The number in field `index` after the name, the state being field 1
    // (utime is field 12, stime field 13, in clock ticks); nothing when the
    // line has no such field or it does not begin with a digit.
    std::optional<unsigned long long> Field(int index) const;

private:
    explicit ProcStat(std::string_view afterName) : AfterName(afterName) {}

    std::string AfterName;  // the line after the name's ')'
};

}  // namespace qen
