#pragma once
// What both drivers return.

#include <Eigen/Dense>
#include <string>
#include <vector>

namespace analytic_quorvin {

/// Status codes: optimize 0 converged, 1 solver or objective threw, 2 iteration cap;
/// newton 0 converged or no further progress (see the message), -2 pass cap;
/// fit 0 first-order optimality certified, 1 failed, 2 step cap.
struct OptimizeResult {
    Eigen::VectorXd params;          ///< (S + K + 3,) natural layout
    std::vector<double> loss_trace;  ///< objective trace, non-increasing
    int n_iterations = 0;
    int status = 0;
    std::string status_message;
    double optimality = 0.0;  ///< certificate figure at params (certificate.hpp); NaN if not finite
    std::string driver;       ///< "optimize", "newton" or "fit"
};

}  // namespace analytic_quorvin
