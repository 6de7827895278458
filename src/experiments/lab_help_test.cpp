// stravelle-lab's help: one entry per harness, positions as the harnesses have them, help on
// request (in the library and from the built program), the README's table and hand-over example.
#include "experiments/lab_help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "experiments/lab_commands.h"
#include "experiments/study_pipelines.h"
#include "experiments/synthetic_dataset.h"
#include "testing/program_runs.h"

namespace {

struct LabRun {
  int status;
  std::string out, err;
};

LabRun Lab(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"stravelle-lab"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = RunLab(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

std::string ReadmeText() { return ReadFileBytes(std::string(STRAVELLE_SOURCE_DIR) + "/README.md"); }

// The lines of `text` after the line `marker` up to the first line that `keep` refuses.
std::string LinesAfter(const std::string& text, const std::string& marker,
                       bool (*keep)(const std::string&)) {
  std::istringstream lines(text);
  std::string line, block;
  bool found = false;
  while (std::getline(lines, line)) {
    if (found) {
      if (!keep(line)) break;
      block += line + "\n";
    } else {
      found = line == marker;
    }
  }
  return block;
}

}  // namespace

// The table and the lab agree name for name, in the lab's order, and every entry says something
// in every field (the table's cells must not hold the Markdown column separator).
TEST(LabHelpTest, OneEntryPerHarness) {
  const std::vector<LabCommand>& commands = LabCommands();
  const std::vector<LabHelp>& table = LabHelpTable();
  ASSERT_EQ(table.size(), commands.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const LabHelp& help = table[i];
    SCOPED_TRACE(help.name);
    EXPECT_EQ(help.name, commands[i].name);
    EXPECT_EQ(FindLabHelp(help.name), &help);
    for (const std::string* text : {&help.summary, &help.writes, &help.scores, &help.reads}) {
      EXPECT_FALSE(text->empty());
      EXPECT_EQ(text->find('|'), std::string::npos) << *text;
    }
    const bool dataset_args = commands[i].arg_names.size() >= 2 &&
                              commands[i].arg_names[0] == "image_root" &&
                              commands[i].arg_names[1] == "gt_root";
    EXPECT_EQ(help.input == LabInput::kDataset, dataset_args);
  }
  EXPECT_EQ(FindLabHelp("NoSuchHarness"), nullptr);
}

// The positions the help gives are those the study pipelines work on.
TEST(LabHelpTest, PositionsAreTheHarnesses) {
  const StudyEstimators none;
  const DatasetHarness harnesses[] = {CombinationHarness(none),
                                      Method1Harness(),
                                      Method2Harness(none),
                                      Method2OcclusionHarness(),
                                      ContinuousDiscreteHarness(),
                                      AllStagesHarness(none),
                                      SparseMatchHarness(none),
                                      BackgroundStudyHarness(none),
                                      DataNormExperimentHarness(none),
                                      DataNormMeanDataStudyHarness(none)};
  for (const DatasetHarness& harness : harnesses) {
    SCOPED_TRACE(harness.name);
    const LabHelp* help = FindLabHelp(harness.name);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->position, harness.sequence_position);
    EXPECT_EQ(FewestSequences(*help), std::max(1, harness.sequence_position + 1));
  }
  EXPECT_EQ(FewestSequences(*FindLabHelp("RunMethod1Pipeline")), 6);
  EXPECT_EQ(FewestSequences(*FindLabHelp("CompareFlowFiles")), 0);
}

TEST(LabHelpTest, HelpOnRequest) {
  {
    const LabRun bare = Lab({});
    for (const std::string flag : {"-h", "--help"}) {
      SCOPED_TRACE(flag);
      const LabRun run = Lab({flag});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      // The usage and list that a bare call prints, and a pointer to the help of one harness.
      EXPECT_EQ(run.out.rfind(bare.out, 0), 0u);
      EXPECT_NE(run.out.find("NAME --help"), std::string::npos);
    }
  }
  for (const LabCommand& command : LabCommands()) {
    for (const std::string flag : {"-h", "--help"}) {
      SCOPED_TRACE(command.name + " " + flag);
      const LabRun run = Lab({command.name, flag});
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      std::string usage = "usage: stravelle-lab " + command.name;
      for (const std::string& arg : command.arg_names) usage += " " + arg;
      EXPECT_EQ(run.out.rfind(usage + "\n", 0), 0u) << run.out;
      EXPECT_NE(run.out.find("\nwrites:    "), std::string::npos);
      for (const std::string& line :
           {std::string("sequences:"), std::string("scores:"), std::string("reads:")}) {
        EXPECT_NE(run.out.find("\n" + line), std::string::npos) << line;
      }
    }
  }
  // The entry's fields, wrapped at 100 columns.
  const LabRun method1 = Lab({"RunMethod1Pipeline", "--help"});
  EXPECT_NE(method1.out.find("position 5 (from 0)"), std::string::npos);
  EXPECT_NE(method1.out.find("needs at least 6"), std::string::npos);
  EXPECT_NE(method1.out.find("'-' only separates"), std::string::npos);
  std::istringstream lines(method1.out);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
}

// Help is asked for only by the sole argument after the name: anywhere else the flag is an
// argument like any other, and an unknown name stays unknown.
TEST(LabHelpTest, HelpFlagsAmongArgumentsAreArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"CompareFlowFiles", "--help", "gt.flo"}, ""},
      {{"ListDatasetPairs", "-h", "a", "b"},
       "stravelle-lab: ListDatasetPairs takes 2 arguments: image_root gt_root\n"},
      {{"NoSuchHarness", "--help"},
       "stravelle-lab: unknown harness 'NoSuchHarness' (run without arguments for the list)\n"},
      {{"--help", "CompareFlowFiles"},
       "stravelle-lab: unknown harness '--help' (run without arguments for the list)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    if (c.err.empty()) {
      // Run as the harness: "--help" is the estimated flow's file name.
      TempFolder folder("lab_help_args_");
      ASSERT_TRUE(folder.Created());
      const CurrentFolder inside(folder.Dir());
      testing::internal::CaptureStderr();
      const LabRun run = Lab(c.args);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(run.out, "");
      EXPECT_NE(err.find("ReadFlowFile (--help)"), std::string::npos) << err;
      continue;
    }
    const LabRun run = Lab(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
  }
}

// The built program: help goes to standard output with status 0.
TEST(LabHelpTest, ProgramGivesHelpWithStatus0) {
  TempFolder scratch("lab_help_");
  ASSERT_TRUE(scratch.Created());
  const std::vector<std::vector<std::string>> requests = {
      {"-h"}, {"--help"}, {"RunMethod1Pipeline", "--help"}, {"CompareFlowFiles", "-h"}};
  for (const std::vector<std::string>& args : requests) {
    SCOPED_TRACE(args[0]);
    const ProgramRun run = RunProgramCapturing(ProgramPath("stravelle-lab"), args, scratch.Dir());
    EXPECT_TRUE(run.status.Succeeded()) << run.status.exit_code;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: stravelle-lab ", 0), 0u) << run.out;
  }
}

// The README's table of harnesses is the help table rendered.
TEST(LabHelpTest, ReadmeTableIsTheHelpTable) {
  const std::string readme = ReadmeText();
  ASSERT_FALSE(readme.empty());
  const std::string table = LinesAfter(
      readme,
      "<!-- The table is LabHelpMarkdownTable() of src/experiments/lab_help.cpp; a test holds it "
      "to that. -->",
      [](const std::string& line) { return !line.empty() && line[0] == '|'; });
  EXPECT_EQ(table, LabHelpMarkdownTable()) << "README table to paste:\n" << LabHelpMarkdownTable();
}

// The README's hand-over example runs as written on a small dataset, and its last pipeline
// scores every stage of every pair.
TEST(LabHelpTest, ReadmeHandOverExampleRuns) {
  std::string script =
      LinesAfter(ReadmeText(), "<!-- A test runs this example on a small dataset. -->",
                 [](const std::string& line) { return line != "```"; });
  ASSERT_EQ(script.rfind("```sh\n", 0), 0u) << script;
  script.erase(0, 6);

  SyntheticDataset data({{"Venus", 2, 1, 2}});
  ASSERT_TRUE(data.Created());
  namespace fs = std::filesystem;
  const fs::path root = fs::path(data.ImageRoot()).parent_path();
  fs::create_directories(root / "build/bin");
  fs::create_symlink(ProgramPath("stravelle-lab"), root / "build/bin/stravelle-lab");
  {
    std::ofstream file(root / "example.sh");
    file << script;
  }
  const ProgramRun run = RunProgramCapturing(
      "bash", {"-c", "cd '" + root.string() + "' && bash -e example.sh"}, root, 300);
  EXPECT_TRUE(run.status.Succeeded()) << run.status.exit_code << "\n" << run.err;

  const std::string s5 = (root / "study/images/s5").string();
  const std::string report = ReadTextFile(s5 + "/[reports_discrete]reports_error.txt");
  for (const char* stage :
       {"COMBINED", "INTENSITY", "GRADIENT", "ROBUSTDATA", "DIS-CON", "CONTI", "FINAL"}) {
    EXPECT_NE(report.find(std::string("[AAE][") + stage + "]-"), std::string::npos) << stage;
  }
  EXPECT_NE(report.find("Running Time:"), std::string::npos) << report;
  EXPECT_TRUE(FileNames(s5).count("[cvpr][Method1][OCCL]flow_frm0.flo"));
  const std::string s1 =
      ReadTextFile((root / "study/images/s1/[reports_discrete]reports_error.txt").string());
  EXPECT_NE(s1.find("[EPE][FINAL]-"), std::string::npos) << s1;
}
