// stravelle-lab's help: one entry per harness, positions as the harnesses have them, help on
// request from the built program, the table and hand-over example of the lab's page (docs/lab.md).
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

// The built stravelle-lab run with `args`, its outputs passing through `scratch`.
ProgramRun Lab(const std::vector<std::string>& args, const TempFolder& scratch) {
  return RunProgramCapturing(ProgramPath("stravelle-lab"), args, scratch.Dir());
}

std::string LabPageText() {
  return ReadFileBytes(std::string(STRAVELLE_SOURCE_DIR) + "/docs/lab.md");
}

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
    // Every argument's row says what it takes and what it means (or nothing more than its
    // name says).
    EXPECT_EQ(commands[i].arg_accepts.size(), commands[i].arg_names.size());
    EXPECT_EQ(commands[i].arg_meanings.size(), commands[i].arg_names.size());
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

// The built program: help goes to standard output with status 0, the list for the flag alone,
// a harness's entry for the flag after its name.
TEST(LabHelpTest, HelpOnRequest) {
  TempFolder scratch("lab_help_");
  ASSERT_TRUE(scratch.Created());
  const ProgramRun bare = Lab({}, scratch);
  ASSERT_TRUE(bare.status.Succeeded());
  ASSERT_NE(bare.out, "");
  const struct {
    std::vector<std::string> args;
    std::string starts;
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"RunMethod1Pipeline", "--help"},
       "usage: stravelle-lab RunMethod1Pipeline image_root gt_root\n"},
      {{"CompareFlowFiles", "-h"}, "usage: stravelle-lab CompareFlowFiles est_flow gt_flow\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProgramRun run = Lab(c.args, scratch);
    EXPECT_TRUE(run.status.Succeeded()) << run.status.exit_code;
    EXPECT_EQ(run.err, "");
    if (c.args.size() == 1) {
      // The list, with or without the flag, ends with a pointer to the help of one harness.
      EXPECT_EQ(run.out, bare.out);
      EXPECT_NE(run.out.find("\nstravelle-lab NAME --help (or -h) tells"), std::string::npos);
    } else {
      EXPECT_EQ(run.out.rfind(c.starts, 0), 0u) << run.out;
    }
  }
}

// Every harness's help: its usage line with the lab's argument names, then the entry's fields,
// on lines of at most 100 columns.
TEST(LabHelpTest, EveryHarnessHasItsHelp) {
  for (const LabCommand& command : LabCommands()) {
    for (const std::string flag : {"-h", "--help"}) {
      SCOPED_TRACE(command.name + " " + flag);
      const char* argv[] = {"stravelle-lab", command.name.c_str(), flag.c_str()};
      std::ostringstream out;
      ASSERT_TRUE(HandleLabHelp(3, argv, out));
      const std::string help = out.str();
      // The usage, wrapped as the rest: every word up to the first empty line.
      std::string usage = "usage: stravelle-lab " + command.name;
      for (const std::string& arg : command.arg_names) usage += " " + arg;
      std::istringstream words(help.substr(0, help.find("\n\n")));
      std::string word, usage_words;
      while (words >> word) usage_words += (usage_words.empty() ? "" : " ") + word;
      EXPECT_EQ(usage_words, usage);
      for (const char* field :
           {"\nsequences: ", "\nwrites:    ", "\nscores:    ", "\nreads:     "}) {
        EXPECT_NE(help.find(field), std::string::npos) << field;
      }
      std::istringstream lines(help);
      for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
    }
  }
  // What the numbers take comes from the parser's own table; what they mean from the entry.
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } arguments[] = {
      {"EstimateAtSize",
       {"\narguments:\n", "\n  out_width   an integer, at least 1: width of the flow written",
        "\n  scale       any finite 32-bit number: read and not used\n",
        "\n  ratio       a number, above 1: the pyramid ratio",
        "\n  wt_color    any finite number: weight of the brightness term (0.009999999776482582 or "
        "less, 0.01\n",
        "the term is off; 0.0099999998 or 0.01 keeps it on)",
        "\n  passed_on   any finite 32-bit number: handed to the estimator, whose level step does "
        "not "
        "use it\n",
        "\n  ani         an integer: isotropic smoothness when 0, anisotropic",
        "\n  ignored     an integer: handed to the estimator, which does not use it\n",
        "\n  pass        an integer, at most 100: warping iterations per level; 0 or less: none"}},
      {"EstimateUpscaled",
       {"\n  scale       a number, above 0 and at most 65535: the enlargement: the estimate "
        "runs "}},
      {"RepeatRefineAndScore",
       {"\n  unused1   any finite 32-bit number: read and not used\n",
        "\n  unused2   any finite 32-bit number: read and not used\n"}},
  };
  for (const auto& entry : arguments) {
    SCOPED_TRACE(entry.name);
    const char* argv[] = {"stravelle-lab", entry.name, "--help"};
    std::ostringstream out;
    ASSERT_TRUE(HandleLabHelp(3, argv, out));
    for (const std::string& line : entry.lines) {
      EXPECT_NE(out.str().find(line), std::string::npos) << line << "\n" << out.str();
    }
  }

  std::ostringstream method1;
  const char* argv[] = {"stravelle-lab", "RunMethod1Pipeline", "--help"};
  ASSERT_TRUE(HandleLabHelp(3, argv, method1));
  EXPECT_NE(method1.str().find("position 5 (from 0)"), std::string::npos);
  EXPECT_NE(method1.str().find("needs at least 6"), std::string::npos);
  EXPECT_NE(method1.str().find("'-' only separates"), std::string::npos);
}

// Help is asked for only by the sole argument after the name: anywhere else the flag is an
// argument like any other, and an unknown name stays unknown.
TEST(LabHelpTest, HelpFlagsAmongArgumentsAreArguments) {
  TempFolder scratch("lab_help_args_");
  ASSERT_TRUE(scratch.Created());
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: the harness runs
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
    const ProgramRun run = Lab(c.args, scratch);
    EXPECT_TRUE(run.status.exited);
    EXPECT_EQ(run.out.find("usage:"), std::string::npos) << run.out;
    if (c.err.empty()) {
      // "--help" is the estimated flow's file name; the file is missing: no bad command line.
      EXPECT_NE(run.status.exit_code, 2);
      EXPECT_NE(run.err.find("ReadFlowFile (--help)"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.status.exit_code, 2);
      EXPECT_EQ(run.err, c.err);
    }
  }
}

// The lab page's table of harnesses is the help table rendered.
TEST(LabHelpTest, LabPageTableIsTheHelpTable) {
  const std::string page = LabPageText();
  ASSERT_FALSE(page.empty());
  const std::string table = LinesAfter(
      page,
      "<!-- The table is LabHelpMarkdownTable() of src/experiments/lab_help.cpp; a test holds it "
      "to that. -->",
      [](const std::string& line) { return !line.empty() && line[0] == '|'; });
  EXPECT_EQ(table, LabHelpMarkdownTable()) << "table to paste:\n" << LabHelpMarkdownTable();
}

// The lab page's hand-over example runs as written on a small dataset, and its last pipeline
// scores every stage of every pair. The example copies its sequence from the repository's
// src/testing/data/Venus and makes its study with mktemp -d: here both sit in a scratch root.
TEST(LabHelpTest, LabPageHandOverExampleRuns) {
  std::string script =
      LinesAfter(LabPageText(), "<!-- A test runs this example on a small dataset. -->",
                 [](const std::string& line) { return line != "```"; });
  ASSERT_EQ(script.rfind("```sh\n", 0), 0u) << script;
  script.erase(0, 6);

  SyntheticDataset data({{"Venus", 2, 1, 2}});
  ASSERT_TRUE(data.Created());
  namespace fs = std::filesystem;
  const fs::path root = fs::path(data.ImageRoot()).parent_path();
  fs::create_directories(root / "build/bin");
  fs::create_symlink(ProgramPath("stravelle-lab"), root / "build/bin/stravelle-lab");
  const fs::path sequence = root / "src/testing/data/Venus";
  fs::create_directories(sequence);
  fs::copy(data.SequenceFolder("Venus"), sequence);
  fs::copy(data.GtRoot() + "/Venus", sequence);
  fs::create_directory(root / "tmp");
  {
    std::ofstream file(root / "example.sh");
    file << script;
  }
  // Without a display the pipelines open no window and wait for no key.
  const ProgramRun run =
      RunProgramCapturing("env",
                          {"-u", "DISPLAY", "TMPDIR=" + (root / "tmp").string(), "bash", "-c",
                           "cd '" + root.string() + "' && bash -e example.sh"},
                          root, 300);
  EXPECT_TRUE(run.status.Succeeded()) << run.status.exit_code << "\n" << run.err;

  // The study is the one folder the example made in the temporary folder.
  std::vector<fs::path> made;
  for (const fs::directory_entry& entry : fs::directory_iterator(root / "tmp")) {
    made.push_back(entry.path());
  }
  ASSERT_EQ(made.size(), 1u);
  const fs::path study = made[0];
  const std::string s5 = (study / "images/s5").string();
  const std::string report = ReadTextFile(s5 + "/[reports_discrete]reports_error.txt");
  for (const char* stage :
       {"COMBINED", "INTENSITY", "GRADIENT", "ROBUSTDATA", "DIS-CON", "CONTI", "FINAL"}) {
    EXPECT_NE(report.find(std::string("[AAE][") + stage + "]-"), std::string::npos) << stage;
  }
  EXPECT_NE(report.find("Running Time:"), std::string::npos) << report;
  EXPECT_TRUE(FileNames(s5).count("[cvpr][Method1][OCCL]flow_frm0.flo"));
  const std::string s1 =
      ReadTextFile((study / "images/s1/[reports_discrete]reports_error.txt").string());
  EXPECT_NE(s1.find("[EPE][FINAL]-"), std::string::npos) << s1;
  EXPECT_NE(run.out.find("[AAE][FINAL]-"), std::string::npos) << "the example shows its report";
}
