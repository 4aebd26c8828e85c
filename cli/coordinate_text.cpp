/*
 * Words the result of a coordination run as one line of text. outcomeText picks the sentence by
 * status and appends the cost J, except for a diverging run, which goes to divergingText for the
 * growth rate, the spectrum when known and advice on options to change. Nothing here changes the
 * outcome or the settings; they are read to fill in the numbers.
 */
#include "cli/coordinate_text.h"

namespace blocksim::cli {

namespace {

std::string shortText(double v)
{
    // Three digits are enough for rates, residuals and eigenvalues, which are read as magnitudes.
    // J takes the caller's digits through numberText instead.
    return roundedNumberText(v, 3);
}

std::string divergingText(const coord::Outcome& outcome, const coord::Settings& settings)
{
    const coord::Spectrum& sp = outcome.spectrum;
    std::string text = "diverging after " + std::to_string(outcome.passes) + " passes (the change grows about " +
                       shortText(outcome.rate) + "x per pass)";
    // The spectrum may not have been estimated, so sp.known guards each use of its numbers, here
    // and for bestRho below.
    if (sp.known) text += "; " + spectrumText(sp);
    if (outcome.suggestedRelax > 0) {
        text += "; try --relax " + shortText(outcome.suggestedRelax);
        // Switching to jacobi is advice only for a coupled run; a run already wired that way would
        // be told to do what it does.
        if (settings.forward == coord::ForwardWiring::Coupled) text += " or --forward jacobi";
        if (sp.known) text += " (about " + shortText(sp.bestRho) + "x per pass)";
        text += " or --method gmres";
        if (outcome.suggestedRelax < 0.01) {
            text += " (so small a W converges very slowly: see docs/coordination.md for regrouping the subsystems)";
        }
    } else {
        text += ": an eigenvalue with real part at or above 1 stays outside the unit circle for every --relax; use "
                "--method gmres";
    }
    return text;
}

}  // namespace

std::string spectrumText(const coord::Spectrum& sp)
{
    return "the pass map's largest eigenvalue modulus is about " + shortText(sp.rho) + " (largest real part " +
           shortText(sp.maxReal) + ")";
}

std::string outcomeText(const coord::Outcome& outcome, const coord::Settings& settings, NumberDigits digits)
{
    const std::string J = numberText(outcome.cost, digits);
    const std::string passes = std::to_string(outcome.passes);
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
        // Breaks out to the return after the switch, which also gives the function a result on the
        // path where no case returned.
        case coord::Outcome::Status::Diverging:
            break;
    }
    return divergingText(outcome, settings);
}

}  // namespace blocksim::cli
