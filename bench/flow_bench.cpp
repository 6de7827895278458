// Accuracy and speed of stravelle against OpenCV's own dense optical-flow methods.
//
//   flow_bench [--quick] [--stravelle <program>] <pair folder>...
//
// A pair folder holds two frames and one ground-truth ".flo" file. The frames are taken in
// natural name order (digit runs compared as numbers: "yos9.png" before "yos10.png"). stravelle
// defaults to the executable beside this one. --quick runs only DeepFlow and stravelle.
//
// stravelle runs twice per pair: with OMP_NUM_THREADS unset in its environment (its default
// thread count, every core) and with OMP_NUM_THREADS=1. Both runs' times are shown as ratios to
// DeepFlow's single-thread time on the same pair, with the medians of those ratios over the
// pairs, and the two runs' ".flo" files are compared byte for byte: the thread count must not
// change the flow. A mismatch makes the exit status 1.
//
// Every method runs on every pair in a process of its own, so that its peak resident memory
// (ru_maxrss) is its own:
//   - OpenCV's methods (one thread each, on grey frames) run in a forked child. The seconds are
//     the flow call alone on the steady clock; the peak is the child's ru_maxrss.
//   - stravelle runs with default settings on a private temporary folder holding copies of the
//     two frames, started without a shell by RunProgram from a forked child. The seconds are the
//     wall time of the whole program run (start, reading, estimation, writing its outputs); the
//     peak is that child's getrusage(RUSAGE_CHILDREN), which then covers stravelle alone. Its own
//     "Running Time" lines (estimation only) are shown below the table.
// Either way the kernel starts the peak at the driver's resident size at the fork (posix_spawn
// shares the forked child's memory until the exec, and the exec keeps that high-water mark), so
// the driver's baseline, printed once, is a floor common to every method.
// Scores (endpoint error in pixels, angular error in degrees) come from the project's own
// measures, which leave out pixels of unknown ground truth; the scoring happens after the peak
// is taken.

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <utility>
#include <vector>

#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/image.h"
#include "foundation/process.h"
#include "foundation/timer.h"

namespace fs = std::filesystem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PairFolder {
  std::string name;
  fs::path frame1;
  fs::path frame2;
  fs::path truth;
};

// What a measuring child sends back through its pipe (plain data, written in one piece).
struct Report {
  bool ok = false;
  double seconds = kNaN;
  double peak_mb = kNaN;
  double endpoint_error = kNaN;
  double angular_error = kNaN;
  double reported_seconds = kNaN;  // stravelle's own "Running Time" line
};

// DeepFlow comes first: every time is shown as a ratio to its single-thread time.
enum class Method { kDeepFlow, kStravelle, kStravelleOneThread, kTvL1, kDis, kFarneback };
const std::vector<Method> kAllMethods = {
    Method::kDeepFlow, Method::kStravelle, Method::kStravelleOneThread,
    Method::kTvL1,     Method::kDis,       Method::kFarneback};
const std::vector<Method> kQuickMethods = {Method::kDeepFlow, Method::kStravelle,
                                           Method::kStravelleOneThread};

// The median time ratio to DeepFlow's single-thread time that the summary holds each run of
// stravelle to: with every core, and on one thread.
constexpr double kAllCoresTarget = 5.0;
constexpr double kOneCoreTarget = 12.0;

bool IsStravelle(Method method) {
  return method == Method::kStravelle || method == Method::kStravelleOneThread;
}

const char* MethodName(Method method) {
  switch (method) {
    case Method::kStravelle:
      return "stravelle all";
    case Method::kStravelleOneThread:
      return "stravelle 1";
    case Method::kDeepFlow:
      return "DeepFlow";
    case Method::kTvL1:
      return "Dual TV-L1";
    case Method::kDis:
      return "DIS medium";
    case Method::kFarneback:
      return "Farneback";
  }
  return "?";
}

// ru_maxrss is in kilobytes on Linux.
double MaxRssMb(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return usage.ru_maxrss / 1024.0;
}

// The CPUs this process may run on (its affinity mask, as taskset sets it), which the OpenMP
// runtime's default thread count follows; the online count where the mask cannot be read.
int UsableCpus() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  }
  return CPU_COUNT(&cpus);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Natural order: runs of digits compare by value, everything else byte by byte.
bool NaturalLess(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool da = std::isdigit(static_cast<unsigned char>(a[i]));
    const bool db = std::isdigit(static_cast<unsigned char>(b[j]));
    if (da && db) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Compare the runs without leading zeros: longer is larger, then digit by digit.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      if (ei - si != ej - sj) return ei - si < ej - sj;
      const int cmp = a.compare(si, ei - si, b, sj, ej - sj);
      if (cmp != 0) return cmp < 0;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
      ++i;
      ++j;
    }
  }
  return a.size() - i < b.size() - j;
}

// Finds the two frames and the ground truth of a pair folder; prints why when it cannot.
bool FindPair(const fs::path& folder, PairFolder* pair) {
  static const char* const kFrameTypes[] = {".png", ".ppm",  ".pgm", ".bmp",
                                            ".jpg", ".jpeg", ".tif", ".tiff"};
  std::vector<std::string> frames, flows;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string ext = Lower(entry.path().extension().string());
    if (ext == ".flo") flows.push_back(name);
    if (std::find_if(std::begin(kFrameTypes), std::end(kFrameTypes),
                     [&](const char* t) { return ext == t; }) != std::end(kFrameTypes)) {
      frames.push_back(name);
    }
  }
  if (error) {
    std::printf("%s: skipped, cannot list the folder (%s)\n", folder.c_str(),
                error.message().c_str());
    return false;
  }
  if (frames.size() != 2 || flows.size() != 1) {
    std::printf("%s: skipped, needs exactly two frames and one .flo (found %zu and %zu)\n",
                folder.c_str(), frames.size(), flows.size());
    return false;
  }
  std::sort(frames.begin(), frames.end(), NaturalLess);
  // "data/Venus/" normalises to "data/Venus/" with an empty file name: take the folder's own.
  fs::path normal = fs::absolute(folder).lexically_normal();
  if (normal.filename().empty()) normal = normal.parent_path();
  pair->name = normal.filename().string();
  pair->frame1 = folder / frames[0];
  pair->frame2 = folder / frames[1];
  pair->truth = folder / flows[0];
  return true;
}

// Scores a flow against the pair's ground truth with the project's measures.
bool Score(const ImageF& u, const ImageF& v, const fs::path& truth, Report* report) {
  ImageF gu, gv;
  if (ReadFlowFileUV(gu, gv, truth.string()) != 0) {
    std::fprintf(stderr, "\ncannot read the ground truth %s\n", truth.c_str());
    return false;
  }
  if (u.Width() != gu.Width() || u.Height() != gu.Height()) {
    std::fprintf(stderr, "flow is %dx%d, ground truth %dx%d\n", u.Width(), u.Height(), gu.Width(),
                 gu.Height());
    return false;
  }
  ImageF error_map(gu.Width(), gu.Height());
  report->endpoint_error = AverageEndpointError(u, v, gu, gv, error_map);
  report->angular_error = AverageAngularError(u, v, gu, gv, error_map);
  return true;
}

// Runs `work` in a forked child and returns what it reported; a child that dies, or reports
// nothing, gives a report with ok == false.
Report RunInChild(const std::function<void(Report*)>& work) {
  Report report;
  int fds[2];
  if (pipe(fds) != 0) {
    std::fprintf(stderr, "pipe: %s\n", std::strerror(errno));
    return report;
  }
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return report;
  }
  if (pid == 0) {
    close(fds[0]);
    Report child;
    try {
      work(&child);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      child.ok = false;
    }
    const ssize_t written = write(fds[1], &child, sizeof child);
    _exit(written == static_cast<ssize_t>(sizeof child) ? 0 : 1);
  }
  close(fds[1]);
  size_t got = 0;
  char* bytes = reinterpret_cast<char*>(&report);
  while (got < sizeof report) {
    const ssize_t n = read(fds[0], bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof report) report = Report();
  return report;
}

// One of OpenCV's methods on the grey frames, in the measuring child.
void RunPeer(Method method, const PairFolder& pair, Report* report) {
  cv::setNumThreads(1);
  cv::Mat colour1 = cv::imread(pair.frame1.string(), cv::IMREAD_COLOR);
  cv::Mat colour2 = cv::imread(pair.frame2.string(), cv::IMREAD_COLOR);
  if (colour1.empty() || colour2.empty() || colour1.size() != colour2.size()) {
    std::fprintf(stderr, "cannot read two frames of one size in %s\n", pair.name.c_str());
    return;
  }
  cv::Mat grey1, grey2, flow;
  cv::cvtColor(colour1, grey1, cv::COLOR_BGR2GRAY);
  cv::cvtColor(colour2, grey2, cv::COLOR_BGR2GRAY);
  cv::Ptr<cv::DenseOpticalFlow> algorithm;
  switch (method) {
    case Method::kDeepFlow:
      algorithm = cv::optflow::createOptFlow_DeepFlow();
      break;
    case Method::kTvL1:
      algorithm = cv::optflow::DualTVL1OpticalFlow::create();
      break;
    case Method::kDis:
      algorithm = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
      break;
    case Method::kFarneback:
      algorithm = cv::FarnebackOpticalFlow::create();
      break;
    case Method::kStravelle:
    case Method::kStravelleOneThread:
      return;
  }
  Timer timer;
  algorithm->calc(grey1, grey2, flow);
  report->seconds = timer.ElapsedSeconds();
  report->peak_mb = MaxRssMb(RUSAGE_SELF);

  cv::Mat planes[2];
  cv::split(flow, planes);
  ImageF u, v;
  u.Attach(planes[0]);
  v.Attach(planes[1]);
  report->ok = Score(u, v, pair.truth, report);
}

// Last "Running Time: <seconds>s" value of stravelle's standard output, NaN when none.
double ReportedRunningTime(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  double seconds = kNaN;
  const std::string tag = "Running Time: ";
  while (std::getline(in, line)) {
    if (line.compare(0, tag.size(), tag) == 0) seconds = std::atof(line.c_str() + tag.size());
  }
  return seconds;
}

// The flow file stravelle writes for the pair in `folder`.
fs::path StravelleFlow(const fs::path& folder) { return folder / "a_kelvane.flo"; }

// stravelle on a private folder holding copies of the pair's frames, in the measuring child:
// with OMP_NUM_THREADS unset (the program's default thread count) for kStravelle, with
// OMP_NUM_THREADS=1 for kStravelleOneThread. The environment is the forked child's own, so the
// driver's is left as it was.
void RunStravelle(const std::string& program, Method method, const PairFolder& pair,
                  const fs::path& folder, Report* report) {
  if (method == Method::kStravelleOneThread) {
    setenv("OMP_NUM_THREADS", "1", 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
  const std::string type = Lower(pair.frame1.extension().string());
  const fs::path log = folder / "stravelle.log";
  ProcessRedirect redirect;
  redirect.stdout_path = log.string();
  redirect.stderr_path = log.string() + ".err";
  Timer timer;
  const ProcessStatus status = RunProgram(program, {folder.string(), type}, redirect);
  report->seconds = timer.ElapsedSeconds();
  report->peak_mb = MaxRssMb(RUSAGE_CHILDREN);
  report->reported_seconds = ReportedRunningTime(log);
  if (!status.Succeeded()) {
    std::fprintf(stderr, "stravelle failed on %s (exit %d, signal %d); its output:\n",
                 pair.name.c_str(), status.exit_code, status.signal);
    for (const fs::path& path : {log, fs::path(log.string() + ".err")}) {
      std::ifstream in(path);
      const std::string text((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      std::cerr << text;
    }
    return;
  }
  ImageF u, v;
  if (ReadFlowFileUV(u, v, StravelleFlow(folder).string()) != 0) {
    std::fprintf(stderr, "\nstravelle wrote no readable a_kelvane.flo for %s\n", pair.name.c_str());
    return;
  }
  report->ok = Score(u, v, pair.truth, report);
}

// Copies the frames into a fresh private folder as a<ext> and b<ext>, so that the first frame
// sorts first; returns an empty path on failure.
fs::path MakeStravelleFolder(const PairFolder& pair) {
  const std::string type1 = Lower(pair.frame1.extension().string());
  const std::string type2 = Lower(pair.frame2.extension().string());
  if (type1 != type2) {
    std::fprintf(stderr, "%s: the frames are of two file types\n", pair.name.c_str());
    return fs::path();
  }
  std::string pattern = (fs::temp_directory_path() / "flow_bench.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "mkdtemp: %s\n", std::strerror(errno));
    return fs::path();
  }
  const fs::path folder = pattern;
  std::error_code error;
  fs::copy_file(pair.frame1, folder / ("a" + type1), error);
  if (!error) fs::copy_file(pair.frame2, folder / ("b" + type1), error);
  if (error) {
    std::fprintf(stderr, "cannot copy the frames of %s: %s\n", pair.name.c_str(),
                 error.message().c_str());
    fs::remove_all(folder, error);
    return fs::path();
  }
  return folder;
}

// Compares the flow files of stravelle's all-cores and one-core runs (their folders; empty when
// a run could not be set up) byte for byte and prints the pair's verdict line; returns false
// only when both flows exist and differ.
bool SameFlowFiles(const std::string& pair, const fs::path& all_cores, const fs::path& one_core) {
  auto read = [](const fs::path& path, std::string* bytes) {
    std::ifstream in(path, std::ios::binary);
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return static_cast<bool>(in) || in.eof();
  };
  std::string a, b;
  if (all_cores.empty() || one_core.empty() || !read(StravelleFlow(all_cores), &a) ||
      !read(StravelleFlow(one_core), &b) || a.empty() || b.empty()) {
    std::printf("%-14s .flo all cores vs one core: not compared (a run wrote no flow)\n",
                pair.c_str());
    return true;
  }
  if (a == b) {
    std::printf("%-14s .flo all cores vs one core: identical (%zu bytes)\n", pair.c_str(),
                a.size());
    return true;
  }
  const size_t common = std::min(a.size(), b.size());
  const size_t first = std::mismatch(a.begin(), a.begin() + common, b.begin()).first - a.begin();
  std::printf(
      "%-14s *** MISMATCH: the .flo of all cores and of one core differ (sizes %zu and %zu, "
      "first difference at byte %zu) ***\n",
      pair.c_str(), a.size(), b.size(), first);
  return false;
}

// Median of the values, NaN when there are none.
double Median(std::vector<double> values) {
  if (values.empty()) return kNaN;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

std::string Cell(double value, int decimals) {
  if (std::isnan(value)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// `ratio` is the time over DeepFlow's on the same pair (NaN: not shown).
void PrintRow(const std::string& pair, const std::string& method, const Report& r, double ratio) {
  std::printf("%-14s %-13s %9s %9s %9s %9s %9s\n", pair.c_str(), method.c_str(),
              Cell(r.endpoint_error, 3).c_str(), Cell(r.angular_error, 3).c_str(),
              Cell(r.seconds, 3).c_str(), Cell(ratio, 2).c_str(), Cell(r.peak_mb, 1).c_str());
}

void PrintRule() { std::printf("%s\n", std::string(78, '-').c_str()); }

void PrintHeader(const char* first) {
  std::printf("%-14s %-13s %9s %9s %9s %9s %9s\n", first, "method", "EPE px", "AE deg", "seconds",
              "x DF", "peak MB");
  PrintRule();
}

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  std::string program;
  bool quick = false;
  std::vector<fs::path> folders;
  const char* const usage = "usage: %s [--quick] [--stravelle <program>] <pair folder>...\n";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stravelle" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--quick") {
      quick = true;
    } else if (arg == "-h" || arg == "--help" || arg.compare(0, 2, "--") == 0) {
      std::printf(usage, argv[0]);
      return arg == "-h" || arg == "--help" ? 0 : 2;
    } else {
      folders.emplace_back(arg);
    }
  }
  if (folders.empty()) {
    std::printf(usage, argv[0]);
    return 2;
  }
  if (program.empty()) {
    std::error_code error;
    program = (fs::read_symlink("/proc/self/exe", error).parent_path() / "stravelle").string();
  }
  const bool have_stravelle = access(program.c_str(), X_OK) == 0;
  if (!have_stravelle) {
    std::printf("stravelle: skipped, no executable at %s (build src/app/stravelle_main.cpp)\n",
                program.c_str());
  }
  const std::vector<Method>& methods = quick ? kQuickMethods : kAllMethods;

  std::vector<PairFolder> pairs;
  for (const fs::path& folder : folders) {
    PairFolder pair;
    if (FindPair(folder, &pair)) pairs.push_back(pair);
  }
  if (pairs.empty()) return 1;

  const Report baseline = RunInChild([](Report* r) {
    r->peak_mb = MaxRssMb(RUSAGE_SELF);
    r->ok = true;
  });
  std::printf(
      "One thread per OpenCV method, each method in a process of its own. OpenCV methods: grey\n"
      "frames, seconds of the flow call alone. stravelle: default settings, wall seconds of the\n"
      "whole run (start, reading, estimation, writing); \"stravelle all\" with OMP_NUM_THREADS\n"
      "unset (its default thread count, one per CPU the run may use: %d of this machine's %ld),\n"
      "\"stravelle 1\" with OMP_NUM_THREADS=1. x DF: seconds over DeepFlow's on the same pair.\n"
      "Peaks are ru_maxrss, with the driver's %.1f MB at the fork as a floor for every "
      "method.%s\n\n",
      UsableCpus(), sysconf(_SC_NPROCESSORS_ONLN), baseline.peak_mb,
      quick ? "\n--quick: DeepFlow and stravelle only." : "");

  // results[p][m] is methods[m] on pairs[p]; ratios[p][m] its time over DeepFlow's.
  std::vector<std::vector<Report>> results(pairs.size());
  std::vector<std::vector<double>> ratios(pairs.size());
  int mismatches = 0;
  PrintHeader("pair");
  for (size_t p = 0; p < pairs.size(); ++p) {
    const PairFolder& pair = pairs[p];
    double deepflow_seconds = kNaN;
    // The private folders of the two stravelle runs, kept until their flows are compared.
    std::vector<std::pair<Method, fs::path>> stravelle_folders;
    for (Method method : methods) {
      Report report;
      if (IsStravelle(method)) {
        if (!have_stravelle) {
          results[p].push_back(report);
          ratios[p].push_back(kNaN);
          std::printf("%-14s %-13s %s\n", pair.name.c_str(), MethodName(method),
                      "skipped (no executable)");
          continue;
        }
        const fs::path folder = MakeStravelleFolder(pair);
        if (!folder.empty()) {
          report = RunInChild([&](Report* r) { RunStravelle(program, method, pair, folder, r); });
          stravelle_folders.emplace_back(method, folder);
        }
      } else {
        report = RunInChild([&](Report* r) { RunPeer(method, pair, r); });
      }
      if (!report.ok) report.endpoint_error = report.angular_error = kNaN;
      if (method == Method::kDeepFlow && report.ok) deepflow_seconds = report.seconds;
      const double ratio = report.ok ? report.seconds / deepflow_seconds : kNaN;
      results[p].push_back(report);
      ratios[p].push_back(ratio);
      PrintRow(pair.name, MethodName(method), report, ratio);
    }
    if (have_stravelle) {
      fs::path all_cores, one_core;
      for (const auto& [method, folder] : stravelle_folders) {
        (method == Method::kStravelle ? all_cores : one_core) = folder;
      }
      if (!SameFlowFiles(pair.name, all_cores, one_core)) {
        ++mismatches;
      }
      for (const auto& [method, folder] : stravelle_folders) {
        std::error_code error;
        fs::remove_all(folder, error);
      }
    }
    PrintRule();
  }

  std::printf("\nMeans over the pairs each method completed\n");
  PrintHeader("pairs");
  for (size_t m = 0; m < methods.size(); ++m) {
    Report mean;
    mean.endpoint_error = mean.angular_error = mean.seconds = mean.peak_mb = 0.0;
    int count = 0;
    for (const std::vector<Report>& row : results) {
      if (!row[m].ok) continue;
      mean.endpoint_error += row[m].endpoint_error;
      mean.angular_error += row[m].angular_error;
      mean.seconds += row[m].seconds;
      mean.peak_mb += row[m].peak_mb;
      ++count;
    }
    if (count == 0) {
      mean = Report();
    } else {
      mean.endpoint_error /= count;
      mean.angular_error /= count;
      mean.seconds /= count;
      mean.peak_mb /= count;
    }
    PrintRow(std::to_string(count) + "/" + std::to_string(results.size()), MethodName(methods[m]),
             mean, kNaN);
  }

  if (have_stravelle) {
    std::printf(
        "\nMedian time over DeepFlow's single-thread time, over the pairs both completed\n");
    for (size_t m = 0; m < methods.size(); ++m) {
      if (!IsStravelle(methods[m])) continue;
      std::vector<double> values;
      for (const std::vector<double>& row : ratios) {
        if (!std::isnan(row[m])) values.push_back(row[m]);
      }
      const double median = Median(values);
      const double target = methods[m] == Method::kStravelle ? kAllCoresTarget : kOneCoreTarget;
      std::printf("  %-13s  %zu/%zu pairs  median %sx  (target <= %gx: %s)\n",
                  MethodName(methods[m]), values.size(), pairs.size(), Cell(median, 2).c_str(),
                  target,
                  std::isnan(median) ? "not measured"
                  : median <= target ? "met"
                                     : "missed");
    }
    std::printf("\n.flo all cores vs one core: %s\n",
                mismatches == 0
                    ? "no mismatch"
                    : ("*** " + std::to_string(mismatches) + " MISMATCH(ES) ***").c_str());

    std::printf("\nstravelle's own Running Time (estimation only):\n");
    for (size_t m = 0; m < methods.size(); ++m) {
      if (!IsStravelle(methods[m])) continue;
      std::printf("  %-13s", MethodName(methods[m]));
      for (size_t p = 0; p < pairs.size(); ++p) {
        std::printf("  %s %ss", pairs[p].name.c_str(),
                    Cell(results[p][m].reported_seconds, 3).c_str());
      }
      std::printf("\n");
    }
  }
  return mismatches == 0 ? 0 : 1;
}
