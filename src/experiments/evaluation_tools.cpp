#include "experiments/evaluation_tools.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <vector>

#include "experiments/harness_conventions.h"
#include "experiments/harness_outputs.h"
#include "foundation/dataset.h"
#include "foundation/error_measures.h"
#include "foundation/flow_file.h"
#include "foundation/input_files.h"

namespace {

// The u of the last pixel of `u`, in row order, whose |u| is above 1000; 0 when there is none.
float LastUnknownU(const ImageF& u) {
  float fill = 0.0f;
  for (int y = 0; y < u.Height(); ++y) {
    const float* row = u.Row(y);
    for (int x = 0; x < u.Width(); ++x) {
      if (std::fabs(row[x]) > 1000.0f) fill = row[x];
    }
  }
  return fill;
}

// The external flow's number in the names of its copies and error images, and the weight its
// report line shows.
constexpr int kExternalFlowNumber = 32;

// True when every ground-truth flow of `seq` was read; otherwise names the first that was not
// (after the reader's own message), beginning with `caller` and `what`.
bool GroundTruthRead(const std::string& caller, const char* what, const std::string& gt_root,
                     const DatasetSequence& seq) {
  for (std::size_t k = 0; k < seq.gt_u.size(); ++k) {
    if (seq.gt_u[k].Empty() || k >= seq.gt_v.size() || seq.gt_v[k].Empty()) {
      std::fprintf(stderr,
                   "%s: sequence %s%s: the ground truth of pair %zu in %s/%s cannot be read\n",
                   caller.c_str(), seq.name.c_str(), what, k, gt_root.c_str(), seq.name.c_str());
      return false;
    }
  }
  return true;
}

// The copy of the external flow that ScoreExternalFlows writes for pair k of `seq`.
std::string ExternalCopyPath(const DatasetSequence& seq, int k) {
  return seq.folder + "/[pami]flow" + std::to_string(kExternalFlowNumber) + "_" +
         std::to_string(k) + ".flo";
}

}  // namespace

bool ScoreAgainstGroundTruth(const std::string& caller, const std::string& gt_root,
                             const DatasetSequence& seq, const std::vector<ImageF>& us,
                             const std::vector<ImageF>& vs, const std::string& aae_label,
                             const std::string& epe_label, PooledScores* scores) {
  const char* name = seq.name.c_str();
  const std::string folder = gt_root + "/" + seq.name;
  if (seq.gt_u.empty()) {
    std::fprintf(stderr, "%s: sequence %s has no ground truth (no \".flo\" file in %s)\n",
                 caller.c_str(), name, folder.c_str());
    return false;
  }
  if (seq.gt_u.size() != us.size()) {
    std::fprintf(stderr,
                 "%s: sequence %s not scored: %s holds %zu ground-truth flow%s for %zu pair%s\n",
                 caller.c_str(), name, folder.c_str(), seq.gt_u.size(),
                 seq.gt_u.size() == 1 ? "" : "s", us.size(), us.size() == 1 ? "" : "s");
    return false;
  }
  if (!GroundTruthRead(caller, " not scored", gt_root, seq)) return false;
  for (std::size_t k = 0; k < seq.gt_u.size(); ++k) {
    const ImageF& gt = seq.gt_u[k];
    if (gt.Width() != seq.width || gt.Height() != seq.height) {
      std::fprintf(stderr,
                   "%s: sequence %s not scored: the ground truth of pair %zu in %s is %d x %d, the "
                   "frames are %d x %d\n",
                   caller.c_str(), name, k, folder.c_str(), gt.Width(), gt.Height(), seq.width,
                   seq.height);
      return false;
    }
  }
  // What is left to refuse is ground truth without a known pixel (the flows are finite: they
  // were written).
  return ScoreSequencePooled(seq, us, vs, aae_label, epe_label, scores);
}

bool CompareFlowFiles(std::string est_path, std::string gt_path) {
  constexpr char kCompareReport[] = "./compare.txt";
  if (!CheckOutputNotInput(kCompareReport, InputFiles({est_path, gt_path}))) return false;
  std::vector<ImageF> est_u(1), est_v(1), gt_u(1), gt_v(1);
  if (ReadFlowFileUV(est_u[0], est_v[0], est_path) != 0 ||
      ReadFlowFileUV(gt_u[0], gt_v[0], gt_path) != 0) {
    std::fprintf(stderr, "\nCompareFlowFiles: no score: a flow file cannot be read\n");
    return false;
  }
  const int w = gt_u[0].Width(), h = gt_v[0].Height();
  if (est_u[0].Width() != w || est_u[0].Height() != h) {
    std::fprintf(stderr, "CompareFlowFiles: no score: %s is %d x %d, %s is %d x %d\n",
                 est_path.c_str(), est_u[0].Width(), est_u[0].Height(), gt_path.c_str(), w, h);
    return false;
  }
  std::cout << w << " " << h << "\n";
  std::vector<ImageB> error_images;
  MakeImageList(error_images, 1, w, h, 1);
  const float aae =
      static_cast<float>(SequenceAngularError(gt_u, gt_v, est_u, est_v, error_images));
  const float epe =
      static_cast<float>(SequenceEndpointError(gt_u, gt_v, est_u, est_v, error_images));
  // No known pixel gives 0 / 0; a non-finite estimate at a known pixel gives NaN as well.
  if (!std::isfinite(aae) || !std::isfinite(epe)) {
    std::fprintf(stderr,
                 "CompareFlowFiles: no score: %s has no pixel with known ground truth, or %s "
                 "holds values that are not finite there\n",
                 gt_path.c_str(), est_path.c_str());
    return false;
  }
  std::cout << "Minimal AAE:" << aae << "  EPE: " << epe << "\n";
  std::ostringstream compare;
  compare << "\t\t" << aae << "\t\t" << epe << "\n";
  return WriteReport(kCompareReport, compare.str());
}

bool FinishPooledReport(const std::string& caller, const std::string& gt_root, DatasetSequence& seq,
                        const std::vector<ImageF>& us, const std::vector<ImageF>& vs,
                        const std::string& aae_label, const std::string& epe_label,
                        const std::vector<std::pair<const char*, float>>& weights,
                        const std::function<void(const PooledScores&)>& scored) {
  // What the final line shows when no pooled angular error below 100 degrees is found.
  float min_aae = 100.0f, min_epe = 100.0f;
  bool shown = false, complete = true;
  if (seq.PairCount() > 0) {
    PooledScores scores;
    const bool done =
        ScoreAgainstGroundTruth(caller, gt_root, seq, us, vs, aae_label, epe_label, &scores);
    complete = done && scores.images_written;
    if (done && scored) scored(scores);
    if (done && scores.aae < 100) {
      min_aae = static_cast<float>(scores.aae);
      min_epe = static_cast<float>(scores.epe);
      shown = true;
    }
  }
  std::ostream& line = seq.Report(0);
  line << "Minimal AAE:" << min_aae << "  EPE: " << min_epe;
  for (const auto& [label, value] : weights) line << label << (shown ? value : 0.0f);
  line << "\n";
  return complete;
}

bool HalveGroundTruthFlows(std::string gt_root) {
  bool all_done = true;
  for (const std::string& name : ListSubfolders(gt_root)) {
    const std::string folder = gt_root + "/" + name;
    // The listing leaves out the tool's own output of an earlier run. An unreadable flow (the
    // reader reports it) is left out; the size is the first readable flow's.
    std::vector<ImageF> listed_us, listed_vs, us, vs;
    LoadFlowsOfFolder(folder, listed_us, listed_vs);
    for (std::size_t i = 0; i < listed_us.size(); ++i) {
      if (listed_us[i].Empty() || listed_vs[i].Empty()) {
        all_done = false;
        continue;
      }
      us.push_back(listed_us[i]);
      vs.push_back(listed_vs[i]);
    }
    if (us.empty()) {
      std::fprintf(stderr, "HalveGroundTruthFlows: %s skipped: no readable ground-truth flow\n",
                   folder.c_str());
      all_done = false;
      continue;
    }
    const int w = us[0].Width(), h = us[0].Height();
    const float fill = LastUnknownU(us[0]);
    const int new_w = static_cast<int>(w * 0.5 + 0.5);
    const int new_h = static_cast<int>(h * 0.5 + 0.5);
    const float sx = static_cast<float>(w) / static_cast<float>(new_w);
    const float sy = static_cast<float>(h) / static_cast<float>(new_h);
    const std::string path = folder + "/" + kHalvedGroundTruthName;
    // Every flow goes to the same name: the file ends up holding the halved last flow.
    for (std::size_t i = 0; i < us.size(); ++i) {
      ImageF half_u(new_w, new_h, 1), half_v(new_w, new_h, 1);
      cv::resize(us[i].Mat(), half_u.Mat(), half_u.Mat().size(), 0, 0, cv::INTER_LINEAR);
      cv::resize(vs[i].Mat(), half_v.Mat(), half_v.Mat().size(), 0, 0, cv::INTER_LINEAR);
      for (int y = 0; y < new_h; ++y) {
        float* row_u = half_u.Row(y);
        float* row_v = half_v.Row(y);
        for (int x = 0; x < new_w; ++x) {
          if (std::fabs(row_u[x]) < 1000.0f && std::fabs(row_v[x]) < 1000.0f) {
            row_u[x] /= sx;
            row_v[x] /= sy;
          } else {
            row_u[x] = fill;
            row_v[x] = fill;
          }
        }
      }
      if (!WriteHarnessFlow(half_u, half_v, path)) all_done = false;
    }
  }
  return all_done;
}

bool ScoreExternalFlows(std::string image_root, std::string gt_root, std::string external_flow) {
  ImageF ext_u, ext_v;
  if (ReadFlowFileUV(ext_u, ext_v, external_flow) != 0) {
    std::fprintf(stderr, "\nScoreExternalFlows: the external flow cannot be read\n");
    return false;
  }
  DatasetHarness harness;
  harness.name = "ScoreExternalFlows";
  harness.reports = {"/[zenthar]reports_error.txt"};
  harness.stage_report = false;
  harness.estimates = false;
  // The sequence's own loop names missing ground truth and still writes the report, whose one
  // line then says that nothing was scored; such a sequence counts as not done.
  bool all_scored = true;
  harness.prepare = [&](DatasetSequence& seq) {
    // The copies and their pictures, checked against the external flow before any is written.
    std::vector<std::string> copies;
    for (int k = 0; k < seq.PairCount(); ++k) {
      copies.push_back(ExternalCopyPath(seq, k));
      copies.push_back(FlowPicturePath(copies.back()));
    }
    if (!CheckOutputsNotInputs(copies, InputFiles({external_flow}))) {
      std::fprintf(stderr, "ScoreExternalFlows: sequence %s skipped\n", seq.name.c_str());
      all_scored = false;
      return false;
    }
    if (seq.frames[0].Width() == ext_u.Width() && seq.frames[0].Height() == ext_u.Height()) {
      return true;
    }
    std::fprintf(stderr,
                 "ScoreExternalFlows: sequence %s skipped: its frames are %d x %d, %s is "
                 "%d x %d\n",
                 seq.name.c_str(), seq.frames[0].Width(), seq.frames[0].Height(),
                 external_flow.c_str(), ext_u.Width(), ext_u.Height());
    return false;
  };
  harness.sequence_work = [&](DatasetSequence& seq) {
    const int pairs = seq.PairCount();
    std::vector<ImageF> us(pairs), vs(pairs);
    for (int k = 0; k < pairs; ++k) {
      us[k] = ext_u.Clone();
      vs[k] = ext_v.Clone();
      seq.NoteRefusal(WriteHarnessFlow(us[k], vs[k], ExternalCopyPath(seq, k)));
    }
    // A copy that is not there: the walk keeps the report unwritten.
    if (seq.refusals > 0) return;
    const std::string number = std::to_string(kExternalFlowNumber);
    all_scored &= FinishPooledReport(harness.name, gt_root, seq, us, vs, "AAE[Zenthar]" + number,
                                     "EPE[Zenthar]" + number,
                                     {{"  wtSmooth", static_cast<float>(kExternalFlowNumber)}});
  };
  const bool walked = RunDatasetHarness(image_root, gt_root, harness);
  return walked && all_scored;
}

bool ListDatasetPairs(std::string image_root, std::string gt_root) {
  const bool emptied = WriteReport("./reports.txt", "");
  DatasetHarness harness;
  harness.name = "ListDatasetPairs";
  harness.stage_report = false;
  harness.estimates = false;
  // The walk has read the first frame; every other frame and every ground-truth flow must be
  // readable too, the frames of the first one's size.
  harness.sequence_work = [&gt_root](DatasetSequence& seq) {
    for (std::size_t i = 1; i < seq.frames.size(); ++i) {
      const ImageB& frame = seq.frames[i];
      if (frame.Empty()) {
        std::fprintf(stderr, "ListDatasetPairs: sequence %s: frame %zu cannot be read\n",
                     seq.name.c_str(), i);
        seq.NoteRefusal();
      } else if (frame.Width() != seq.width || frame.Height() != seq.height) {
        std::fprintf(stderr,
                     "ListDatasetPairs: sequence %s: frame %zu is %d x %d, frame 0 is %d x %d\n",
                     seq.name.c_str(), i, frame.Width(), frame.Height(), seq.width, seq.height);
        seq.NoteRefusal();
      }
    }
    seq.NoteRefusal(GroundTruthRead("ListDatasetPairs", "", gt_root, seq));
  };
  return RunDatasetHarness(image_root, gt_root, harness) && emptied;
}
