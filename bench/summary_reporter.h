// A console reporter that also keeps every run's seconds per iteration, by
// benchmark name, for the ratio tables the benchmarks print at the end.
#ifndef PELXAMESH_BENCH_SUMMARY_REPORTER_H
#define PELXAMESH_BENCH_SUMMARY_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs)
            if (!r.error_occurred && r.iterations > 0)
                secondsPerIteration[r.run_name.function_name] = r.real_accumulated_time / (double)r.iterations;
    }
    std::map<std::string, double> secondsPerIteration;
};

#endif
