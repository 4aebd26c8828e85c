/*
 * Turns option values into the settings of a coordination run, and a finished run's outcome into
 * one line of text. coordinateSettings copies the problem's own settings and lets each given
 * option overwrite its field, so an absent option leaves the problem's value, apart from a
 * separate default for the GMRES pass count. A bad value leaves as a UsageError before any
 * settings are returned. outcomeText words the other outcomes itself and hands a diverging one to
 * divergingText, which adds the spectrum, when known, and what to try next.
 */
#include "cli/coordinate_common.h"

#include <cmath>

#include "cli/options.h"

namespace blocksim::cli {

namespace {

std::string shortText(double v)
{
    return roundedNumberText(v, 3);
}

std::string divergingText(const coord::Outcome& outcome, const coord::Settings& settings)
{
    const coord::Spectrum& sp = outcome.spectrum;
    std::string text = "diverging after " + std::to_string(outcome.passes) + " passes (the change grows about " +
                       shortText(outcome.rate) + "x per pass)";
    if (sp.known) text += "; " + spectrumText(sp);
    // A suggestedRelax of 0 or less stands for no usable relaxation, so the other branch names
    // GMRES as the one way out and offers no number.
    if (outcome.suggestedRelax > 0) {
        text += "; try --relax " + shortText(outcome.suggestedRelax);
        if (settings.forward == coord::ForwardWiring::Coupled) text += " or --forward jacobi";
        if (sp.known) text += " (about " + shortText(sp.bestRho) + "x per pass)";
        text += " or --method gmres";
        // The test is strict: a suggestion of 0.004 gets the remark about slow convergence, one of
        // exactly 0.01 does not.
        if (outcome.suggestedRelax < 0.01) {
            text += " (so small a W converges very slowly: see docs/coordination.md for regrouping the subsystems)";
        }
    } else {
        text += ": an eigenvalue with real part at or above 1 stays outside the unit circle for every --relax; use "
                "--method gmres";
    }
    return text;
}

// The number arrives as a double, so it is compared with its floor before the cast: 3.0 gives 3,
// while 3.5 throws. Both bounds are allowed values, and since they are ints the cast cannot
// overflow.
int wholeNumber(const OptionValues& options, const std::string& option, int low, int high)
{
    const double v = options.number(option);
    if (v != std::floor(v) || v < low || v > high) {
        throw UsageError("option '" + option + "': expected a whole number from " + std::to_string(low) + " to " +
                         std::to_string(high));
    }
    return static_cast<int>(v);
}

}  // namespace

coord::Settings coordinateSettings(const coord::Problem& problem, const OptionValues& options)
{
    coord::Settings settings = coord::problemSettings(problem);
    if (options.has("--passes")) settings.passes = wholeNumber(options, "--passes", 1, 1000000);
    if (options.has("--tolerance")) {
        settings.tolerance = options.number("--tolerance");
        // Written as a negated comparison so that a NaN would be refused as well.
        if (!(settings.tolerance > 0)) throw UsageError("option '--tolerance': must be above 0");
    }
    if (options.has("--relax")) {
        settings.relax = options.number("--relax");
        if (!(settings.relax > 0 && settings.relax <= 1)) throw UsageError("option '--relax': must lie in (0, 1]");
        // Giving --relax selects passes even when the problem asks for GMRES. This has to stay
        // ahead of --method, whose check below relies on both having been read.
        settings.method = coord::Method::Passes;
    }
    if (options.has("--method")) {
        const std::string f = options.word("--method");
        if (f == "gmres") {
            settings.method = coord::Method::Gmres;
        } else if (f == "passes") {
            settings.method = coord::Method::Passes;
        } else {
            throw UsageError("option '--method': expected gmres or passes, got '" + f + "'");
        }
        // Only an explicit --method gmres clashes with --relax; a problem that merely defaults to
        // GMRES has already been switched to passes above.
        if (settings.method == coord::Method::Gmres && options.has("--relax")) {
            throw UsageError("option '--relax' goes with --method passes (gmres needs no relaxation)");
        }
    }
    // A Krylov step cannot diverge, so GMRES gets the longer default.
    if (!problem.passes && !options.has("--passes") && settings.method == coord::Method::Gmres) {
        // Reached when neither the problem nor the command gave a pass count. It must follow
        // --relax and --method, since those two settle which method is in force.
        settings.passes = coord::kDefaultGmresPasses;
    }
    if (options.has("--restart")) settings.restart = wholeNumber(options, "--restart", 1, 10000);
    if (options.has("--forward")) {
        const std::string f = options.word("--forward");
        if (f == "jacobi") {
            settings.forward = coord::ForwardWiring::Jacobi;
        } else if (f == "coupled") {
            settings.forward = coord::ForwardWiring::Coupled;
        } else {
            throw UsageError("option '--forward': expected jacobi or coupled, got '" + f + "'");
        }
    }
    return settings;
}

std::string spectrumText(const coord::Spectrum& sp)
{
    return "the pass map's largest eigenvalue modulus is about " + shortText(sp.rho) + " (largest real part " +
           shortText(sp.maxReal) + ")";
}

std::string outcomeText(const coord::Outcome& outcome, const coord::Settings& settings, NumberDigits digits)
{
    const std::string J = numberText(outcome.cost, digits);
    const std::string passes = std::to_string(outcome.passes);
    // The cases return directly, except Diverging, which leaves the switch for divergingText. That
    // text carries no J, so the cost is shown for the other outcomes alone.
    switch (outcome.status) {
        case coord::Outcome::Status::Converged:
            return "converged after " + passes + " passes; J = " + J;
        case coord::Outcome::Status::RoundOff:
            return "converged to round-off after " + passes + " passes, change " + shortText(outcome.residual) +
                   " (it stopped falling above the tolerance " + shortText(settings.tolerance) + "); J = " + J;
        case coord::Outcome::Status::PassLimit:
            return "not converged after " + passes +
                   " passes (the pass limit); the result is the last pass's; J = " + J;
        case coord::Outcome::Status::Stalled:
            return "not converged after " + passes + " passes: the residual stopped falling at " +
                   shortText(outcome.residual) + "; the result is the last pass's; J = " + J;
        case coord::Outcome::Status::Diverging:
            break;
    }
    return divergingText(outcome, settings);
}

}  // namespace blocksim::cli
