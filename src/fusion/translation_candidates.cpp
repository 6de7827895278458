#include "fusion/translation_candidates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/sampling.h"

namespace {

// A sparse-flow value counts as a match when it differs from the marker by at least this much
// (single precision).
constexpr float kMatchThreshold = 1e-5f;
// Half-width of the window whose current flow can veto a match.
constexpr int kWindowRadius = 2;
// A current flow this close to a match means the translation is already represented.
constexpr float kCurrentFlowRadius = 1.0f;
// A second-flow value this close to a match confirms it.
constexpr float kSecondFlowRadius = 2.0f;
// Range bounds beyond this are refused, so that every bin index and span fits an int.
constexpr float kRangeLimit = 536870912.0f;  // 2^29

struct Translation {
  int a;
  int b;
  bool operator==(const Translation& other) const { return a == other.a && b == other.b; }
};

using TranslationList = std::vector<Translation>;

bool Listed(const TranslationList& list, const Translation& t) {
  return std::find(list.begin(), list.end(), t) != list.end();
}

// Integer range [floor(lo), ceil(hi)] of the motion components.
struct IntRange {
  int lo;
  int hi;
  bool Contains(int value) const { return value >= lo && value <= hi; }
  int Span() const { return hi - lo + 1; }
};

bool MakeRange(float lo, float hi, IntRange& range) {
  if (!(lo <= hi) || !(lo >= -kRangeLimit) || !(hi <= kRangeLimit)) return false;
  range.lo = static_cast<int>(std::floor(lo));
  range.hi = static_cast<int>(std::ceil(hi));
  return true;
}

bool IsFlowPicture(const ImageF& image, int w, int h) {
  return !image.Empty() && image.Channels() == 1 && image.Width() == w && image.Height() == h;
}

// Checks the pictures and the range once at entry; prints why on failure.
bool CheckArguments(const char* name, const std::vector<const ImageF*>& pictures, float umin,
                    float umax, float vmin, float vmax, IntRange& u_range, IntRange& v_range) {
  const int w = pictures[0]->Width();
  const int h = pictures[0]->Height();
  for (const ImageF* picture : pictures) {
    if (!IsFlowPicture(*picture, w, h) || w < 1 || h < 1) {
      std::fprintf(stderr, "%s: flows must be non-empty one-channel pictures of one size\n", name);
      return false;
    }
  }
  if (!MakeRange(umin, umax, u_range) || !MakeRange(vmin, vmax, v_range)) {
    std::fprintf(stderr, "%s: invalid motion range\n", name);
    return false;
  }
  return true;
}

bool IsMatch(float su, float sv, float marker) {
  return std::fabs(su - marker) >= kMatchThreshold || std::fabs(sv - marker) >= kMatchThreshold;
}

// True when some flow (fu, fv) of the window of half-width kWindowRadius around (x, y), clipped
// to the picture, lies within `radius` of (mu, mv): sqrt(du^2 + dv^2) <= radius in floats.
bool FlowWithin(const ImageF& fu, const ImageF& fv, int x, int y, float mu, float mv,
                float radius) {
  const int x0 = std::max(x - kWindowRadius, 0);
  const int x1 = std::min(x + kWindowRadius, fu.Width() - 1);
  const int y0 = std::max(y - kWindowRadius, 0);
  const int y1 = std::min(y + kWindowRadius, fu.Height() - 1);
  for (int j = y0; j <= y1; ++j) {
    const float* row_u = fu.Row(j);
    const float* row_v = fv.Row(j);
    for (int i = x0; i <= x1; ++i) {
      const float du = mu - row_u[i];
      const float dv = mv - row_v[i];
      if (std::sqrt(du * du + dv * dv) <= radius) return true;
    }
  }
  return false;
}

// One constant w x h candidate per translation, in list order.
void AppendConstantCandidates(const TranslationList& translations, int w, int h,
                              std::vector<ImageF>& u_list, std::vector<ImageF>& v_list) {
  for (const Translation& t : translations) {
    ImageF u(w, h);
    ImageF v(w, h);
    u.Mat().setTo(static_cast<float>(t.a));
    v.Mat().setTo(static_cast<float>(t.b));
    u_list.push_back(u);
    v_list.push_back(v);
  }
}

}  // namespace

void ProposeTranslationCandidates(const ImageF& current_u, const ImageF& current_v,
                                  ImageF& sparse_u, ImageF& sparse_v, float marker,
                                  std::vector<ImageF>& u_list, std::vector<ImageF>& v_list,
                                  float umin, float umax, float vmin, float vmax) {
  u_list.clear();
  v_list.clear();
  IntRange u_range{}, v_range{};
  if (!CheckArguments("ProposeTranslationCandidates",
                      {&current_u, &current_v, &sparse_u, &sparse_v}, umin, umax, vmin, vmax,
                      u_range, v_range)) {
    return;
  }
  const int w = current_u.Width();
  const int h = current_u.Height();
  const int m = RoundHalfAway(marker);

  TranslationList listed;
  if (m == 0) listed.push_back({0, 0});

  // Counts of the rounded current motions: column a - u_range.lo, row b - v_range.lo.
  ImageF histogram(u_range.Span(), v_range.Span());

  for (int y = 0; y < h; ++y) {
    const float* row_cu = current_u.Row(y);
    const float* row_cv = current_v.Row(y);
    float* row_su = sparse_u.Row(y);
    float* row_sv = sparse_v.Row(y);
    for (int x = 0; x < w; ++x) {
      const int a = RoundHalfAway(row_cu[x]);
      const int b = RoundHalfAway(row_cv[x]);
      if (!u_range.Contains(a) || !v_range.Contains(b)) continue;
      histogram.Row(b - v_range.lo)[a - u_range.lo] += 1.0f;

      const float su = row_su[x];
      const float sv = row_sv[x];
      bool keep = false;
      if (IsMatch(su, sv, marker)) {
        const Translation t{RoundHalfAway(su), RoundHalfAway(sv)};
        keep = !(t.a == m && t.b == m) && u_range.Contains(t.a) && v_range.Contains(t.b) &&
               !Listed(listed, t) &&
               !FlowWithin(current_u, current_v, x, y, su, sv, kCurrentFlowRadius);
        if (keep) listed.push_back(t);
      }
      if (!keep) {
        row_su[x] = marker;
        row_sv[x] = marker;
      }
    }
  }

  // Histogram maximum, rows then columns: only a strictly larger count replaces the best, so
  // ties keep the bin met first; `previous` is the best just before the final one.
  float max_count = 0;
  Translation best{0, 0};
  Translation previous{0, 0};
  for (int j = 0; j < histogram.Height(); ++j) {
    const float* row = histogram.Row(j);
    for (int i = 0; i < histogram.Width(); ++i) {
      if (row[i] > max_count) {
        previous = best;
        max_count = row[i];
        best = {u_range.lo + i, v_range.lo + j};
      }
    }
  }
  const bool best_listed = Listed(listed, best);
  const bool previous_listed = Listed(listed, previous);
  if (!best_listed) listed.push_back(best);
  if (!previous_listed && !(previous == best)) listed.push_back(previous);

  AppendConstantCandidates(listed, w, h, u_list, v_list);
}

void ExtractDistinctMotions(const ImageF& current_u, const ImageF& current_v,
                            const ImageF& second_u, const ImageF& second_v, ImageF& sparse_u,
                            ImageF& sparse_v, float marker, std::vector<ImageF>& u_list,
                            std::vector<ImageF>& v_list, int& count, float umin, float umax,
                            float vmin, float vmax) {
  u_list.clear();
  v_list.clear();
  count = 0;
  IntRange u_range{}, v_range{};
  if (!CheckArguments("ExtractDistinctMotions",
                      {&current_u, &current_v, &second_u, &second_v, &sparse_u, &sparse_v}, umin,
                      umax, vmin, vmax, u_range, v_range)) {
    return;
  }
  const int w = current_u.Width();
  const int h = current_u.Height();
  const int m = RoundHalfAway(marker);

  TranslationList tentative;
  TranslationList confirmed;
  for (int y = 0; y < h; ++y) {
    float* row_su = sparse_u.Row(y);
    float* row_sv = sparse_v.Row(y);
    for (int x = 0; x < w; ++x) {
      const float su = row_su[x];
      const float sv = row_sv[x];
      bool rejected = !IsMatch(su, sv, marker);
      Translation t{0, 0};
      if (!rejected) {
        t = {RoundHalfAway(su), RoundHalfAway(sv)};
        rejected = (t.a == m && t.b == m) || !u_range.Contains(t.a) || !v_range.Contains(t.b);
      }
      // Window scan position by position: a current flow near the match rejects it at once,
      // a second-flow value near it confirms it.
      bool is_confirmed = false;
      if (!rejected) {
        const int x0 = std::max(x - kWindowRadius, 0);
        const int x1 = std::min(x + kWindowRadius, w - 1);
        const int y0 = std::max(y - kWindowRadius, 0);
        const int y1 = std::min(y + kWindowRadius, h - 1);
        for (int j = y0; j <= y1 && !rejected; ++j) {
          const float* row_cu = current_u.Row(j);
          const float* row_cv = current_v.Row(j);
          const float* row_bu = second_u.Row(j);
          const float* row_bv = second_v.Row(j);
          for (int i = x0; i <= x1; ++i) {
            const float du = su - row_cu[i];
            const float dv = sv - row_cv[i];
            if (std::sqrt(du * du + dv * dv) <= kCurrentFlowRadius) {
              rejected = true;
              break;
            }
            const float eu = su - row_bu[i];
            const float ev = sv - row_bv[i];
            if (std::sqrt(eu * eu + ev * ev) <= kSecondFlowRadius) is_confirmed = true;
          }
        }
      }
      if (rejected) {
        row_su[x] = marker;
        row_sv[x] = marker;
        continue;
      }

      if (is_confirmed) {
        if (Listed(confirmed, t)) continue;
        const auto pending = std::find(tentative.begin(), tentative.end(), t);
        if (pending != tentative.end()) tentative.erase(pending);
        confirmed.push_back(t);
      } else if (!Listed(tentative, t) && !Listed(confirmed, t)) {
        tentative.push_back(t);
      }
    }
  }

  AppendConstantCandidates(confirmed, w, h, u_list, v_list);
  count = static_cast<int>(confirmed.size());
}
