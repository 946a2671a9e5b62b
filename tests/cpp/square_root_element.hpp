// A one-unknown test element: x with √x − 0.1 = 0, so that Newton meets a derivative that is not
// finite at x = 0 and a residual that is not a number for x < 0.
#pragma once

#include <vector>

#include "model/ad_types.hpp"
#include "model/element.hpp"

namespace meshvolt::testing {

class SquareRoot : public Element {
  public:
    explicit SquareRoot(double x0) : Element(0), x(x0) {}
    void collect_variables(std::vector<double>& values) override { x.push_value(values); }
    void bind_variables(const ADVector& tape, Eigen::VectorXd& values, int& index) override {
        x.bind(tape, values, index);
    }
    void add_equations(ADVector& residuals, int& index) override {
        residuals[index++] = CppAD::sqrt(x.ad_value) - 0.1;
    }
    void release_values(const Eigen::VectorXd& variables, const Eigen::VectorXd&) override {
        x.release_from(variables);
    }
    RealVariable x;
};

}  // namespace meshvolt::testing
