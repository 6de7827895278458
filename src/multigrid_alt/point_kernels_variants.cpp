// Kernel forms that only the uncalled solver siblings use: central differences, the flow-coupled
// relaxations and operators, and the further names of the area resamplers.
#include "multigrid_alt/point_kernels.h"

void DifferentiateCentral(const ImageF& src, ImageF& out_x, ImageF& out_y, int type) {
  DifferentiateAlt(DifferenceScheme::kCentral, src, out_x, out_y, type);
}

void RelaxRedBlackWithFlow(const AltLevelRecord& record, const FlowField& flow, FlowField& x,
                           const FlowField& r) {
  RelaxRedBlackAlt(RelaxForm::kWithFlow, record, &flow, x, r);
}

void RelaxRedBlackWithDivergence(const AltLevelRecord& record, const FlowField& flow, FlowField& x,
                                 const FlowField& r) {
  RelaxRedBlackAlt(RelaxForm::kWithDivergence, record, &flow, x, r);
}

void ComputeLinearResidualWithFlow(const AltLevelRecord& record, const FlowField& flow,
                                   const FlowField& x, const FlowField& r, FlowField& out) {
  ApplyLinearOperatorAlt(OperatorOutput::kResidualWithFlow, record, &flow, x, &r, out);
}

void ApplyLinearOperatorWithFlow(const AltLevelRecord& record, const FlowField& flow,
                                 const FlowField& x, FlowField& out) {
  ApplyLinearOperatorAlt(OperatorOutput::kApplyWithFlow, record, &flow, x, nullptr, out);
}

void ResizeImageAreaAltCopy(const ImageF& src, ImageF& dst) { ResizeImageAreaAlt(src, dst); }

void ResizeFlowFieldAreaAltCopy(const FlowField& src, FlowField& dst) {
  ResizeFlowFieldAreaAlt(src, dst);
}

void ResizeFlowFieldAreaAltCopy2(const FlowField& src, FlowField& dst) {
  ResizeFlowFieldAreaAlt(src, dst);
}
