/*
 * Turns a requested complex power s_th into the power a flexible load takes at a value x that is
 * compared against voltage thresholds. A P control (constant, or a ramp for production or
 * consumption) and a Q control (constant or q_u) reshape the request, which is then divided by
 * s_max, projected into the unit rating circle and scaled back. Every law is a template, run on
 * double for plain evaluation and on ADScalar to record a tape for derivatives. The limits s_max,
 * q_min and q_max can be pushed to the solver, bound to a tape and released, always in the order
 * visit_parameters gives.
 */
#include "loads/flexible_parameter.hpp"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "model/reading.hpp"
#include "model/tape_arithmetic.hpp"

namespace meshvolt {

namespace {

// Matches the exact spelling from a fixed table; any other string throws std::runtime_error naming
// it.
ControlType control_type(const std::string& t) {
    static const std::pair<const char*, ControlType> names[] = {
        {"constant", ControlType::constant},
        {"q_u", ControlType::q_u},
        {"p_max_u_production", ControlType::p_max_u_production},
        {"p_max_u_consumption", ControlType::p_max_u_consumption},
    };
    for (const auto& [name, kind] : names)
        if (t == name) return kind;
    throw std::runtime_error(t + " is a bad control type name");
}

ProjectionType projection_type(const std::string& t) {
    static const std::pair<const char*, ProjectionType> names[] = {
        {"euclidean", ProjectionType::euclidean},
        {"keep_p", ProjectionType::keep_p},
        {"keep_q", ProjectionType::keep_q},
    };
    for (const auto& [name, kind] : names)
        if (t == name) return kind;
    throw std::runtime_error(t + " is a bad projection type name");
}

}  // namespace

// --- Control -------------------------------------------------------------------------------

Control::Control(const std::string& t, double u_min_in, double u_down_in, double u_up_in,
                 double u_max_in, double alpha_in, double epsilon_in)
    : kind(control_type(t)),
      u_min(u_min_in),
      u_down(u_down_in),
      u_up(u_up_in),
      u_max(u_max_in),
      alpha(alpha_in),
      epsilon(epsilon_in),
      up_span(u_max - u_up),
      down_span(u_down - u_min),
      a(u_min / u_max),
      b(u_down / u_max),
      g(u_up / u_max),
      low_factor(1.0 / ((a - b) * alpha)),
      high_factor(1.0 / ((1.0 - g) * alpha)) {}

// Holds the request while x/u_max is below e and ramps it to zero above 1, smoothed by alpha. For
// example, u_up = 240, u_max = 250 and p = -s_max/2 give e = ((0.5)·10 + 240)/250 = 0.98, so
// curtailment runs from 245 V to 250 V. The epsilon term keeps d above zero when e = 1 (p = 0).
template <class S>
S Control::production(const S& x, const S& p, const S& s_max) const {
    using std::exp;
    const S e = ((p / s_max + 1.0) * up_span + u_up) / u_max;
    const S v = x / u_max;
    const S d = alpha * (epsilon * exp(-(1.0 - e) / epsilon) + 1.0 - e);
    return p * (1.0 + (softplus(S(alpha * (v - 1.0))) - softplus(S(alpha * (v - e)))) / d);
}

// Is zero while x/u_min is below 1 and reaches p above e. For example, u_min = 200, u_down = 210
// and p = s_max/2 give e = (210 - 0.5·10)/200 = 1.025, so the full p is taken from 205 V.
template <class S>
S Control::consumption(const S& x, const S& p, const S& s_max) const {
    using std::exp;
    const S e = (u_down - (1.0 - p / s_max) * down_span) / u_min;
    const S v = x / u_min;
    const S d = -alpha * (epsilon * exp(-(e - 1.0) / epsilon) + e - 1.0);
    return p * (softplus(S(alpha * (v - e))) - softplus(S(alpha * (v - 1.0)))) / d;
}

// Each softplus difference is a smooth step: l1·low_factor goes from 0 below a to 1 above b, and
// l2·high_factor goes from 0 below g to 1 above 1. So q becomes q_min at or below u_min, stays q
// between u_down and u_up, and becomes q_max at or above u_max.
template <class S>
S Control::q_u(const S& x, const S& q, const S& q_min, const S& q_max) const {
    const S v = x / u_max;
    const S l1 = softplus(S(alpha * (v - b))) - softplus(S(alpha * (v - a)));
    const S l2 = softplus(S(alpha * (v - g))) - softplus(S(alpha * (v - 1.0)));
    return q + (q - q_min) * (l1 * low_factor - 1.0) + (q_max - q) * l2 * high_factor;
}

// The double versions evaluate directly, and the ADScalar versions record the same formulas on the
// tape.
template double Control::production(const double&, const double&, const double&) const;
template ADScalar Control::production(const ADScalar&, const ADScalar&, const ADScalar&) const;
template double Control::consumption(const double&, const double&, const double&) const;
template ADScalar Control::consumption(const ADScalar&, const ADScalar&, const ADScalar&) const;
template double Control::q_u(const double&, const double&, const double&, const double&) const;
template ADScalar Control::q_u(const ADScalar&, const ADScalar&, const ADScalar&,
                               const ADScalar&) const;

// --- Projection ----------------------------------------------------------------------------

Projection::Projection(const std::string& t, double alpha_in, double epsilon_in)
    : kind(projection_type(t)),
      alpha(alpha_in),
      epsilon(epsilon_in),
      weight(-0.15 * alpha),
      inv_alpha(1.0 / alpha) {}

// A softmin whose weights are exp(weight·value); since weight = -0.15·alpha is negative, the
// smaller value dominates. For example, with a = 0, b = 1 and alpha = 100, eb = e^-15, so the
// result is about 3e-7.
template <class S>
S Projection::smooth_minimum(const S& a_value, const S& b_value) const {
    using std::exp;
    const S wa = weight * a_value;
    const S wb = weight * b_value;
    // Both exponents shifted by the larger one: one weight is exactly 1, the other in [0, 1].
    const S shift = larger(wa, wb);
    const S ea = exp(wa - shift);
    const S eb = exp(wb - shift);
    return (a_value * ea + b_value * eb) / (ea + eb);
}

template <class S>
void Projection::apply(S& p, S& q, bool negative_request) const {
    using std::abs;
    using std::exp;
    using std::sqrt;
    using std::tanh;
    switch (kind) {
        case ProjectionType::euclidean: {
            const S r2 = p * p + q * q;
            // The epsilon term keeps r above zero at the origin, so sqrt and its derivative stay
            // finite there.
            const S r = sqrt(r2 + epsilon * exp(-r2 / epsilon));
            // f is about 1 inside the circle and about r outside. For example, p = 1.2 and q = 0.9
            // give r = 1.5 and f ≈ 1.5, which brings the point to (0.8, 0.6) on the circle.
            const S f = 1.0 + softplus(S(alpha * (r - 1.0))) * inv_alpha;
            p = p / f;
            q = q / f;
            break;
        }
        case ProjectionType::keep_p: {
            // Asked for more active power than the rating, |p| > 1, it holds p at ±1 with q = 0,
            // as an inverter at its limit does. The law runs on the held p, where 1 - p² ≥ 0
            // keeps it finite, and is discarded beyond the rating; within it, p is unchanged.
            const S modulus = abs(p);
            const S held = if_greater(p, S(1.0), S(1.0), if_greater(S(-1.0), p, S(-1.0), p));
            // m approximates min(q², 1 - p²), so |q| is capped by the capacity p leaves. For
            // example, p = 0.8 and q = 0.9 give m ≈ 0.36 and q ≈ 0.6.
            S m = smooth_minimum(S(q * q), S(1.0 - held * held));
            m = m + epsilon * exp(-m / epsilon);
            // tanh(alpha·q) restores q's sign smoothly, because m only carries its square.
            q = if_greater(modulus, S(1.0), S(0.0), S(tanh(alpha * q) * sqrt(m)));
            p = held;
            break;
        }
        case ProjectionType::keep_q: {
            // Squaring loses p's sign, so it is restored from negative_request. For example, p =
            // -0.9 and q = 0.6 give m ≈ min(0.81, 0.64) and p ≈ -0.8.
            S m = smooth_minimum(S(p * p), S(1.0 - q * q));
            m = m + epsilon * exp(-m / epsilon);
            p = (negative_request ? -1.0 : 1.0) * sqrt(m);
            break;
        }
    }
}

template void Projection::apply(double&, double&, bool) const;
template void Projection::apply(ADScalar&, ADScalar&, bool) const;

// --- FlexibleParameter ---------------------------------------------------------------------

FlexibleParameter::FlexibleParameter(const Control& control_p_in, const Control& control_q_in,
                                     const Projection& projection_in, double s_max_in,
                                     double q_min_in, double q_max_in)
    : control_p(control_p_in),
      control_q(control_q_in),
      projection(projection_in),
      s_max(s_max_in),
      q_min(q_min_in),
      q_max(q_max_in) {}

// P accepts only constant, production or consumption, and Q only constant or q_u; any other kind
// throws.
template <class S>
std::complex<S> FlexibleParameter::law(const S& x, const std::complex<S>& s_th, const S& s,
                                       const S& qmin, const S& qmax) const {
    const S requested_p = s_th.real();
    const S requested_q = s_th.imag();
    S p;
    switch (control_p.kind) {
        case ControlType::constant: p = requested_p; break;
        case ControlType::p_max_u_production: p = control_p.production(x, requested_p, s); break;
        case ControlType::p_max_u_consumption: p = control_p.consumption(x, requested_p, s); break;
        default: throw std::runtime_error("Bad control type for P");
    }
    S q;
    switch (control_q.kind) {
        case ControlType::constant: q = requested_q; break;
        case ControlType::q_u: q = control_q.q_u(x, requested_q, qmin, qmax); break;
        default: throw std::runtime_error("Bad control type for Q");
    }
    // The projection works per unit of s, and the return scales the result back by s.
    p = p / s;
    q = q / s;
    // On the tape this compares the value Re(s_th) has while recording.
    projection.apply(p, q, requested_p < 0.0);
    return std::complex<S>(s * p, s * q);
}

template <class Reading>
typename Reading::Value FlexibleParameter::power(const typename Reading::Real& x,
                                                 const typename Reading::Value& s_th) const {
    // With both controls constant, the request is returned untouched and never projected, so it
    // can exceed s_max.
    if (is_constant()) return s_th;
    return law(x, s_th, Reading::parameter(s_max), Reading::parameter(q_min),
               Reading::parameter(q_max));
}

template Complex FlexibleParameter::power<PlainReading>(const double&, const Complex&) const;
template ADComplex FlexibleParameter::power<TapeReading>(const ADScalar&, const ADComplex&) const;

bool FlexibleParameter::is_constant() const {
    return control_p.kind == ControlType::constant && control_q.kind == ControlType::constant;
}

// Only keep_q reads the request's sign, and only a non-constant parameter reaches the projection,
// where a tape keeps the sign seen while recording.
bool FlexibleParameter::records_request_sign() const {
    return projection.kind == ProjectionType::keep_q && !is_constant();
}

Complex FlexibleParameter::compute_power(double x, const Complex& s_th) const {
    return power<PlainReading>(x, s_th);
}

ADComplex FlexibleParameter::compute_power_ad(const ADScalar& x, const ADComplex& s_th) const {
    return power<TapeReading>(x, s_th);
}

void FlexibleParameter::update_parameters(double s_max_in, double q_min_in, double q_max_in) {
    s_max.set(s_max_in);
    q_min.set(q_min_in);
    q_max.set(q_max_in);
}

// push_values, bind and release_from all pass through this visit, so they share the order s_max,
// q_min, q_max.
template <class Self, class Visit>
void FlexibleParameter::visit_parameters(Self& self, Visit visit) {
    // The layout of the limits in the solver's vector.
    visit(self.s_max);
    visit(self.q_min);
    visit(self.q_max);
}

void FlexibleParameter::push_values(std::vector<double>& values) const {
    visit_parameters(*this, [&](const RealVariable& limit) { limit.push_value(values); });
}

void FlexibleParameter::bind(const ADVector& tape, Eigen::VectorXd& values, int& index) {
    visit_parameters(*this, [&](RealVariable& limit) { limit.bind(tape, values, index); });
}

void FlexibleParameter::release_from(const Eigen::VectorXd& storage) {
    visit_parameters(*this, [&](RealVariable& limit) { limit.release_from(storage); });
}

}  // namespace meshvolt
