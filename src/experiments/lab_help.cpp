/*
 * Builds the help for every harness once and prints it in two forms: a console page for one
 * harness and a Markdown table of all of them. HandleLabHelp decides whether the command line is a
 * help request. A lone -h or --help prints the list. NAME followed by -h prints that harness's
 * page, which joins its LabHelp row here with the LabCommand row of the same name from
 * LabCommands(). Anything else is left to the command line. The page's sentences are wrapped to
 * 100 columns by PrintWrapped. DescribeSequences and FewestSequences turn a row's input kind and
 * position into the wording both forms share.
 */
#include "experiments/lab_help.h"

#include <algorithm>
#include <sstream>

#include "experiments/lab_commands.h"

namespace {

// A stage report of the study pipelines: its file, the stages scored by angular error only and
// those scored by both errors.
std::string StageReport(const std::string& file, const std::string& angular,
                        const std::string& both) {
  // For example, StageReport("r.txt", "A, B", "C") gives "r.txt: [AAE] of A, B; [AAE] and [EPE] of
  // C". An empty `both` drops everything after the first list.
  std::string text = file + ": [AAE] of " + angular;
  if (!both.empty()) text += "; [AAE] and [EPE] of " + both;
  return text;
}

// For the harnesses that show flows in a window (a debug window opens only with a display).
constexpr char kShowsFlows[] =
    " With a display (DISPLAY set) each flow it shows waits in a window for a key.";

// The flows of the combination stages, as written by RunAllStagesPipeline.
constexpr char kCombinationFlows[] =
    "[combine_left], [combine_right], [mid_i], [mid_g], [robust_dataterm]";

// Each row gives, in order, the name, summary, input kind, sequence position, what it writes,
// scores and reads, and for some rows a trailing true that asks for the report-line note. The
// position is either kEverySequence or the 0-based index of the only sequence folder used. A row's
// name must match a LabCommands entry exactly, or HandleLabHelp declines to print its page.
std::vector<LabHelp> BuildTable() {
  // Texts shared by several rows, so those rows cannot drift apart.
  const std::string discrete_report = "[reports_discrete]reports_error.txt";
  const std::string sweep_reports =
      "[base][intensity]_reports_error.txt (pooled AAE and EPE, Minimal AAE line) and "
      "[base][intensity]_reports_energy.txt (energy lines)";
  return {
      {"CompareFlowFiles", "Scores one flow file against another (ground truth second).",
       LabInput::kFiles, kEverySequence, "./compare.txt (in the current folder)",
       "console (Minimal AAE and EPE) and ./compare.txt", "the two .flo files"},
      {"HalveGroundTruthFlows",
       "Half-size copies of the ground truth: per sequence folder the last flow halved.",
       LabInput::kGroundTruthRoot, kEverySequence,
       "gtflow_0_2.0.flo (and .ppm) in each ground-truth sequence folder", "none",
       "the ground-truth .flo files"},
      {"ScoreExternalFlows",
       "Scores one flow file, made elsewhere, as the flow of every pair of every sequence.",
       LabInput::kDataset, kEverySequence,
       "[pami]flow32_K.flo (and .ppm) per pair; error images ErrImg_AAE[Zenthar]32I.pgm and "
       "ErrImg_EPE[Zenthar]32I.pgm",
       "[zenthar]reports_error.txt (Minimal AAE and EPE, pooled over the sequence)",
       "external_flow, of the frame size (sequences of another size are skipped)"},
      {"ListDatasetPairs",
       "Loads every sequence's frames and ground truth, as a check (a frame or ground-truth flow "
       "that cannot be read, or a frame of another size, gives status 1).",
       LabInput::kDataset, kEverySequence, "./reports.txt, left empty", "none", "nothing more"},
      {"BatchWriteFlowPairs", "Zero flows of the frame size for every pair.", LabInput::kFolder,
       kEverySequence,
       "pflowN.flo and nflowN.flo (and .ppm), N = 1000 + K, for every pair; diffN.flo (and .ppm), "
       "N = 1001 + K, for K up to n - 3 (n frames: n - 2 files, none for two frames)",
       "none", "nothing more"},
      {"BatchOcclusionMaps",
       "Occlusion and consistency maps from stored forward and backward flows.", LabInput::kFolder,
       kEverySequence, "occlN.jpg and ccmapN.jpg, N = 1000 + K", "none",
       "mpflowN.flo and mnflowN.flo (no harness writes them; a pair whose flows cannot be read or "
       "hold values that are not finite is skipped and reported)"},
      {"BatchWriteFolderFlows", "Zero flows under the names BatchEstimateFolder writes.",
       LabInput::kFolder, kEverySequence, "flowN.flo (and .ppm), N = 1000 + K", "none",
       "nothing more"},
      {"RestoreBackupFlows", "Copies backup/flowN.flo over flowN.flo for every pair.",
       LabInput::kFolder, kEverySequence, "flowN.flo (and .ppm), N = 1000 + K", "none",
       "backup/flowN.flo (BatchEstimateFolder's names)"},
      {"BatchWarpFolder",
       "Carries the image image_name through the folder's flows, forward (direction not 0) or "
       "backward (0).",
       LabInput::kFolder, kEverySequence, "warp_N.ppm, N = 1000 + flow index", "none",
       "image_name and every .flo file of the folder, in byte order (at least one; a flow holding "
       "values that are not finite stops the chain)"},
      {"RunDisparityFusionTest",
       "Fuses sixteen constant horizontal proposals on the first pair (needs two frames).",
       LabInput::kDataset, 2,
       "[fuse]disp5.pgm; [base][intensity]_reports_error.txt and _reports_energy.txt, created "
       "empty",
       "none", "nothing more"},
      {"ForwardProjectFlowLists",
       "Chains the flows of flow_folder into flows from the first frame, colour-weighted.",
       LabInput::kFiles, kEverySequence, "out_prefix + I + .flo (and .ppm) per chained flow",
       "none", "the .png frames of frame_folder and the .flo files of flow_folder"},
      {"ForwardWarpFlowLists", "Chains the flows of flow_folder into flows from the first frame.",
       LabInput::kFiles, kEverySequence, "out_prefix + I + .flo (and .ppm) per chained flow",
       "none", "the .flo files of flow_folder, in byte order"},
      {"SweepTvVariantWeights", "Estimates every pair with the alternative solver, one setting.",
       LabInput::kDataset, 3,
       "flows [my_tv_ori_noani][nonlinear][intensity]flow12_K.flo (and .ppm); error images "
       "ErrImg_AAE [base][intensity][iter]12I.pgm and ErrImg_EPE ...",
       sweep_reports + "; console: Running Time per pair", "nothing more"},
      {"RunMethod1Pipeline",
       "Replays the stored combination flows and a stored discrete flow, chooses one data term "
       "per pair and refines the discrete flow (CONTI), then again without occluded pixels' data "
       "(FINAL)." +
           std::string(kShowsFlows),
       LabInput::kDataset, 5, "flows [cvpr][Method1][robust_continuous], [cvpr][Method1][OCCL]",
       StageReport(discrete_report, "COMBINED, INTENSITY, GRADIENT, ROBUSTDATA, DIS-CON",
                   "CONTI, FINAL"),
       std::string(kCombinationFlows) +
           " (RunAllStagesPipeline's), and [Method1_SINGLE_FINAL2][robust_discrete], which no "
           "harness writes (e.g. a copy of RunContinuousDiscretePipeline's "
           "[robust_continuous_discrete])",
       true},
      {"RunMethod2OcclusionPipeline",
       "RunMethod2Pipeline's stages read back from their flows, then the occlusion stage (FINAL).",
       LabInput::kDataset, 1,
       "flows [cvpr][Method2][OCCL]; [alphamap].jpg, warp_K_final_noocc_intensity.ppm, "
       "warp_K_final_occ_intensity.ppm",
       StageReport(discrete_report, "INTENSITY, GRADIENT", "SVDML, CONTI, FINAL"),
       "[mid_i], [mid_g], [cvpr10][svdml], [cvpr][Method2][robust_continuous] "
       "(RunMethod2Pipeline's or RunAllStagesPipeline's)",
       true},
      {"RunContinuousDiscretePipeline",
       "Fuses every constant proposal of the stored flows' motion range, cut to the motions that "
       "keep a pixel inside the frame; a pair whose proposals times pixels exceed 10^8 (about 4 "
       "minutes) is refused (no report, no timing)." +
           std::string(kShowsFlows),
       LabInput::kDataset, 2, "flows [avgflow], [robust_continuous_discrete]",
       "error pictures [AAE][robust_continuous_discrete]flow_frmK.pgm (10 per degree) and "
       "[EPE][robust_continuous_discrete]flow_frmK.pgm (128 per pixel)",
       "[combine_left], [combine_right] (RunAllStagesPipeline's)"},
      {"RunExtendedEstimatorOnDataset",
       "The fixed-point fusion estimator and three refinements on every pair.", LabInput::kDataset,
       kEverySequence, "flows [Zenthar_Simple]; warp_K.ppm",
       discrete_report + ": no score lines (the Image line, an empty line per pair, running time)",
       "nothing more"},
      {"BatchEstimateFolder", "Estimates every pair with the baseline estimator.",
       LabInput::kFolder, kEverySequence, "flowN.flo (and .ppm), N = 1000 + K", "none",
       "nothing more"},
      {"BatchEstimateFolderOpt",
       "As BatchEstimateFolder with no smoothness weight and the passed-on value 2.",
       LabInput::kFolder, kEverySequence, "flow_optN.flo (and .ppm), N = 1000 + K", "none",
       "nothing more"},
      {"EstimateAtSize",
       "Estimates at the frames' size and resizes the flow to out_width x out_height.",
       LabInput::kFiles, kEverySequence, "out_flow (and its .ppm)", "none", "frame1, frame2"},
      {"EstimateUpscaled", "Estimates on the frames enlarged by scale, then shrinks the flow back.",
       LabInput::kFiles, kEverySequence, "out_flow (and its .ppm)",
       "none (console: the seconds of the enlargement and of the estimate)", "frame1, frame2"},
      {"EstimateWithDataTermSelection",
       "A brightness and a gradient estimate, then one with per-pixel data weights chosen from "
       "their energies.",
       LabInput::kFiles, kEverySequence, "out_flow (and its .ppm)", "none", "frame1, frame2"},
      {"RepeatRefineAndScore",
       "Ten fixed-point estimates from start_flow, each scored (the score is not kept)." +
           std::string(kShowsFlows),
       LabInput::kFiles, kEverySequence, "end_flow (and its .ppm)", "none",
       "frame1, frame2, start_flow, gt_flow"},
      {"SweepDataTermWeights", "Estimates every pair with the baseline estimator, one setting.",
       LabInput::kDataset, 8,
       "flows [base][intensity]flow15_K.flo (and .ppm); error images "
       "ErrImg_AAE [base][intensity][iter]15I.pgm and ErrImg_EPE ...",
       sweep_reports, "nothing more"},
      {"RunCombinationPipeline",
       "Frames enlarged to twice their size; five estimates per pair that differ in their data "
       "terms.",
       LabInput::kDataset, kEverySequence,
       std::string("flows ") + kCombinationFlows +
           ", at twice the frame size (so no other harness can read them)",
       StageReport("[reports_imageup_final2]reports_error.txt",
                   "COMBINED, INTENSITY, GRADIENT, ROBUSTDATA", ""),
       "nothing more", true},
      {"RunMethod2Pipeline",
       "Single-term flows, the data-term choice, the stored-candidate estimate and three "
       "refinements (CONTI).",
       LabInput::kDataset, 0,
       "flows [mid_i], [mid_g], [cvpr10][svdml], [cvpr][Method2][robust_continuous]; "
       "[alphamap].jpg, warp_K_final_noocc_intensity.ppm; candidates in proposals/",
       StageReport(discrete_report, "INTENSITY, GRADIENT", "SVDML, CONTI"),
       "proposals/ (candidate flows, made when missing)", true},
      {"RunAllStagesPipeline",
       "Every stage in one chain: the combination stages, the Method2 stages and the occlusion "
       "stage." +
           std::string(kShowsFlows),
       LabInput::kDataset, 0,
       std::string("flows ") + kCombinationFlows +
           ", [cvpr10][svdml], [cvpr][Method2][robust_continuous], [cvpr][Method2][OCCL]; "
           "[alphamap].jpg, warp_K_final_noocc_intensity.ppm, warp_K_final_occ_intensity.ppm; "
           "candidates in proposals/",
       StageReport(discrete_report, "COMBINED, INTENSITY, GRADIENT, ROBUSTDATA",
                   "SVDML, CONTI, FINAL"),
       "proposals/ (candidate flows, made when missing)", true},
      {"RunSparseMatchPipeline",
       "Re-scores the stored combination flows and runs the stored-candidate estimator over their "
       "motion range.",
       LabInput::kDataset, kEverySequence, "flows [svdml], [svdml_continuous]",
       StageReport(discrete_report, "COMBINED, INTENSITY, GRADIENT, ROBUSTDATA", "SVDML"),
       std::string(kCombinationFlows) + " (RunAllStagesPipeline's)", true},
      {"RunBackgroundStudyPipeline",
       "Stored flows scored beside new single-term, chosen-weight, occlusion-filled and "
       "stored-candidate estimates.",
       LabInput::kDataset, 6,
       "flows [mid_i], [mid_g], [robust_dataterm], [fill_occlusion], [svdml]",
       StageReport("[reports_all_bg]reports_error.txt (no running time)",
                   "COMBINED, DML, INTENSITY, GRADIENT, MEANFIELD, ROBUSTDATA, DIS-CON, OCCLFILL, "
                   "FINAL-CON, SVDML",
                   ""),
       "[combine_left], [combine_right] (RunAllStagesPipeline's), [robust_continuous_discrete] "
       "(RunContinuousDiscretePipeline's), [dml]flow_frmK_dml.flo and [meanfield], which no "
       "harness writes",
       true},
      {"RunDataNormExperiment",
       "Prints the first pair's data norm and estimates every pair with the baseline estimator.",
       LabInput::kDataset, 4, "flows [base]flow12_K.flo (and .ppm)",
       "none (console: the datanorm line per pair)", "nothing more"},
      {"RunDataNormMeanDataStudy",
       "Data-term weights from the first pair's measures, every pair estimated with them (needs "
       "two frames; pauses for Enter on a terminal).",
       LabInput::kDataset, 0,
       "flows [base][combine]flow12_K.flo, and with full ground truth [base][testgt]flow.flo "
       "(and .ppm)",
       "none: [base][combine]_reports_error.txt gets a fixed Minimal AAE line, "
       "[base][combine]_reports_energy.txt stays empty",
       "nothing more"},
  };
}

// Where a harness works: a short cell for the README's table and a sentence for the console.
struct SequenceWording {
  // cell goes into LabHelpMarkdownTable and text after "sequences:" on the console page.
  std::string cell, text;
};

// Files, folder and ground-truth inputs get fixed wording, and only kDataset falls through to the
// position logic. For example, position 5 gives the cell "5 (6)" and says image_root needs at
// least 6 folders.
SequenceWording DescribeSequences(const LabHelp& help) {
  switch (help.input) {
    case LabInput::kFiles:
      return {"- (files)", "none: the files its arguments name"};
    case LabInput::kFolder:
      return {"- (one folder)", "none: one folder of frames, its folder argument"};
    case LabInput::kGroundTruthRoot:
      return {"every gt folder", "every sequence folder of gt_root"};
    case LabInput::kDataset:
      break;
  }
  // Running over every sequence still needs one folder, hence "(1)".
  if (help.position == kEverySequence) {
    return {"every (1)", "every sequence folder of image_root (at least 1)"};
  }
  const std::string position = std::to_string(help.position);
  const std::string fewest = std::to_string(FewestSequences(help));
  return {position + " (" + fewest + ")",
          "only the sequence folder at position " + position +
              " (from 0) of image_root's sequence folders in byte order, so image_root needs at "
              "least " +
              fewest};
}

// `label` and `text` on lines of at most 100 columns, continued under the text's first column.
void PrintWrapped(const std::string& label, const std::string& text, std::ostream& out) {
  // Words are split on whitespace, so runs of spaces or newlines in `text` collapse to one space.
  // Continuation lines are indented by the label's width: the 11-character "writes:    " gives 11
  // spaces. Empty text prints the label alone.
  constexpr std::size_t kColumns = 100;
  const std::string indent(label.size(), ' ');
  std::istringstream words(text);
  std::string word, line = label;
  bool line_empty = true;
  while (words >> word) {
    // A word that starts a line is always placed, so a single word longer than the limit makes a
    // long line instead of an empty one before it.
    if (!line_empty && line.size() + 1 + word.size() > kColumns) {
      out << line << "\n";
      line = indent;
      line_empty = true;
    }
    // The first word joins the label with no space, so a label carries its own trailing space, as
    // "usage: stravelle-lab NAME " does.
    line += (line_empty ? "" : " ") + word;
    line_empty = false;
  }
  out << line << "\n";
}

// What the number arguments take and what the arguments whose table rows explain them mean, one
// per line under "arguments:"; nothing when there is none.
void PrintArguments(const LabCommand& command, std::ostream& out) {
  // An argument is shown when it takes a number (its accepts text is neither empty nor "text") or
  // when its row gives a meaning. Missing entries in the accepts and meaning vectors count as
  // empty.
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (std::size_t i = 0; i < command.arg_names.size(); ++i) {
    const std::string& name = command.arg_names[i];
    const std::string accepts = i < command.arg_accepts.size() ? command.arg_accepts[i] : "";
    const std::string meaning = i < command.arg_meanings.size() ? command.arg_meanings[i] : "";
    const bool number = !accepts.empty() && accepts != "text";
    if (!number && meaning.empty()) continue;
    std::string text = number ? accepts : "";
    // For example: "an integer", "an integer: meaning", or only the meaning for a text argument.
    if (!meaning.empty()) text += (text.empty() ? "" : ": ") + meaning;
    lines.emplace_back(name, text);
    // Names are padded to the longest shown name plus two spaces. With "ratio" and "pass", width 5
    // gives "  ratio  " and "  pass   ".
    width = std::max(width, name.size());
  }
  if (lines.empty()) return;
  out << "arguments:\n";
  for (const auto& [name, text] : lines) {
    PrintWrapped("  " + name + std::string(width - name.size() + 2, ' '), text, out);
  }
  out << "\n";
}

}  // namespace

// Built on the first call and kept for the program's life, so the pointers FindLabHelp returns
// stay valid.
const std::vector<LabHelp>& LabHelpTable() {
  static const std::vector<LabHelp> table = BuildTable();
  return table;
}

// A linear search returning the first row with this exact name, or nullptr when none matches.
const LabHelp* FindLabHelp(const std::string& name) {
  const std::vector<LabHelp>& table = LabHelpTable();
  const auto it =
      std::find_if(table.begin(), table.end(), [&](const LabHelp& h) { return h.name == name; });
  return it == table.end() ? nullptr : &*it;
}

// Only dataset harnesses need sequence folders: 1 for every sequence, otherwise position + 1
// because positions count from 0 (position 8 needs 9 folders).
int FewestSequences(const LabHelp& help) {
  if (help.input != LabInput::kDataset) return 0;
  return help.position == kEverySequence ? 1 : help.position + 1;
}

bool IsHelpRequest(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Returns true only when it printed something. A lone -h prints the list, and NAME -h with nothing
// after it prints one page. Every other shape, including -h among further arguments, is left to
// RunLab.
bool HandleLabHelp(int argc, const char* const* argv, std::ostream& out) {
  if (argc == 2 && IsHelpRequest(argv[1])) {
    PrintLabList(out);
    return true;
  }
  if (argc != 3 || !IsHelpRequest(argv[2])) return false;
  const std::string name = argv[1];
  const std::vector<LabCommand>& commands = LabCommands();
  const auto command = std::find_if(commands.begin(), commands.end(),
                                    [&](const LabCommand& c) { return c.name == name; });
  const LabHelp* help = FindLabHelp(name);
  // An unknown name is refused by the command line itself, with its usual message.
  if (command == commands.end() || help == nullptr) return false;
  PrintLabHelp(*help, *command, out);
  return true;
}

// Prints the usage, summary, the four labelled facts, the argument lines, then notes that depend
// on the row, and always ends with the status and help-position paragraphs.
void PrintLabHelp(const LabHelp& help, const LabCommand& command, std::ostream& out) {
  std::string args;
  for (const std::string& arg : command.arg_names) args += (args.empty() ? "" : " ") + arg;
  PrintWrapped("usage: stravelle-lab " + help.name + " ", args, out);
  out << "\n";
  PrintWrapped("", help.summary, out);
  out << "\n";
  PrintWrapped("sequences: ", DescribeSequences(help).text, out);
  PrintWrapped("writes:    ", help.writes, out);
  PrintWrapped("scores:    ", help.scores, out);
  PrintWrapped("reads:     ", help.reads, out);
  out << "\n";
  PrintArguments(command, out);
  // Dataset harnesses name their files with K and a [label], so the page explains both; folder
  // harnesses need only K.
  if (help.input == LabInput::kDataset) {
    PrintWrapped(
        "",
        "Files go to the sequence folder (image_root/<sequence>). K is the pair index (0 for "
        "frames 0 and 1). A flow [label] is the file [label]flow_frmK.flo with its "
        "colour picture [label]flow_frmK.ppm.",
        out);
  }
  if (help.input == LabInput::kFolder) {
    PrintWrapped("", "Files go to the folder. K is the pair index (0 for frames 0 and 1).", out);
  }
  // Only rows flagged for stage lines print reports where a '-' could be read as a sign.
  if (help.stage_lines) {
    PrintWrapped("",
                 "In a report line such as [AAE][FINAL]-0.68394 the '-' only separates the label "
                 "from the score: the score is 0.68394.",
                 out);
  }
  PrintWrapped(
      "",
      "Status: 0 when the harness did all its work; 1 when anything was refused, "
      "skipped or not written (messages on standard error); 2 for a bad command line. A "
      "signal whose default ends a program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE or any "
      "other, its own faults aside) ends it by that signal, once the files being renamed are "
      "in place and no temporary file is left: a shell shows 128 + the signal.",
      out);
  PrintWrapped("",
               "'--help' or '-h' asks for this help only as the sole argument after the name; "
               "among other arguments it is taken as an argument.",
               out);
}

// A header and then one row per harness in table order, with the sequence cell from
// DescribeSequences and the writes, scores and reads texts copied as they are.
std::string LabHelpMarkdownTable() {
  std::ostringstream table;
  table << "| command | sequence position (folders needed) | writes | scores | reads |\n"
        << "|---|---|---|---|---|\n";
  for (const LabHelp& help : LabHelpTable()) {
    table << "| `" << help.name << "` | " << DescribeSequences(help).cell << " | " << help.writes
          << " | " << help.scores << " | " << help.reads << " |\n";
  }
  return table.str();
}
