"""The report of a run: one self-contained HTML file with embedded plots,
and the same tables as plain text.

Per variable it sets the target moments beside the achieved ones
(probability-weighted, as the program measures them), the marginal error
as the program defines it, and for distribution margins the Kolmogorov
distance between the scenarios' CDF and the target CDF of scipy.stats.
A margin is coloured by its own error bound; a moment that misses its
target by more than a tolerance is marked apart, since a margin within its
bound can still miss the moments users read. The variables come worst
first; beyond a dozen the rest are folded.
The correlations come as three heatmaps (target, achieved, difference)
with the largest differences listed; each variable gets a histogram or
step CDF against its target, and up to six variables a scatter matrix.
"""

from __future__ import annotations

import base64
import html
import io
import math
import os
import textwrap
from typing import Any, List, Optional

import numpy as np

from . import files
from . import stats as qstats
from .margins import Discrete, Empirical, describe, is_continuous
from .result import Result, used_probabilities

# Largest correlation differences listed.
N_LISTED_PAIRS = 10
# Variables in the scatter matrix.
N_SCATTER = 6
# The program's correlation error bound when the run gives none.
DEFAULT_CORR_ERROR = 0.001
# Variables shown in the margins table and plots before the rest are folded.
N_OPEN = 12
# Variables named in a line of the summary before "and k more".
N_NAMED = 6


class _Run:
    """What a report needs, from a Result or from a directory."""

    def __init__(self, margins, corr, scenarios, probabilities, source, result=None,
                 margin_bound=None, corr_bound=None, names=None):
        self.margins = margins
        self.names = list(names) if names else [f"x{j + 1}" for j in range(len(margins))]
        self.corr = np.asarray(corr, dtype=float)
        self.scenarios = scenarios
        self.weights = probabilities  # None: equally likely
        self.source = source
        self.result = result
        self.margin_bound = margin_bound
        self.corr_bound = corr_bound


def _from_result(result):
    return _Run(result.margins, result.corr, result.scenarios, result._weights, result.command_line, result,
                result.margin_bound, result.corr_bound, result.names)


def _from_directory(directory, scenarios_file, probabilities_file, data_file, margin_bound, corr_bound):
    if data_file:
        data = files.read_matrix(os.path.join(directory, data_file))
        margins: List[Any] = [Empirical(data[:, j]) for j in range(data.shape[1])]
        corr = qstats.weighted_corr(data, None)
    else:
        margins = files.read_margins(directory)
        corr = files.read_matrix(os.path.join(directory, files.CORRS_FILE))
    scenarios = files.read_output(os.path.join(directory, scenarios_file), len(margins))
    weights = None
    if probabilities_file:
        probs = files.read_vector(os.path.join(directory, probabilities_file))
        if probs.size != scenarios.shape[0]:
            raise files.FormatError(
                f"{probabilities_file} holds {probs.size} probabilities for {scenarios.shape[0]} scenarios")
        weights = used_probabilities(probs, probs.size)
    return _Run(margins, corr, scenarios, weights, os.path.abspath(directory), None, margin_bound, corr_bound)


def _bound(margin, given):
    return given if given is not None else margin.default_error


def _corr_bound(run):
    return run.corr_bound if run.corr_bound is not None else DEFAULT_CORR_ERROR


def _margin_rows(run, tolerance):
    """One row per variable, in the variables' order."""
    rows = []
    achieved = qstats.weighted_moments(run.scenarios, run.weights)
    target = np.array([m.target_moments() for m in run.margins], dtype=float).reshape(-1, 4)
    misses = qstats.moment_misses(achieved, target)
    missed = qstats.missed_moments(misses, tolerance)
    for j, margin in enumerate(run.margins):
        x = run.scenarios[:, j]
        # Measured as the program judges the run, so that red and green
        # agree with its verdict in any units of the targets.
        error = qstats.margin_error_in_bound_units(margin, x, run.weights)
        bound = _bound(margin, run.margin_bound)
        rows.append({
            "index": j,
            "var": run.names[j],
            "target": describe(margin),
            "target_moments": target[j],
            "achieved": achieved[j],
            "misses": misses[j],
            "missed": missed[j],
            "error": error,
            "bound": bound,
            "over": error > bound,
            "ks": qstats.kolmogorov_distance(margin, x, run.weights),
        })
    return rows


def _worst_first(rows):
    return sorted(rows, key=_severity)


def _severity(row):
    """Margins above their bound first, then by the number of moments
    missed and the largest miss; the others keep their order."""
    worst_miss = max((abs(m) for m, hit in zip(row["misses"], row["missed"]) if hit), default=0.0)
    excess = row["error"] - row["bound"] if row["over"] else 0.0
    return (not row["over"], -int(np.sum(row["missed"])), -worst_miss, -excess)


def _named(names):
    shown = ", ".join(names[:N_NAMED])
    return shown if len(names) <= N_NAMED else f"{shown} and {len(names) - N_NAMED} more"


def _moment_lines(margin_rows, tolerance):
    """What the summary says of the moments: how many variables missed
    which (the worst named first), and which targets no scenarios meet."""
    n = len(margin_rows)
    parts, clean = [], []
    for k, name in enumerate(qstats.MOMENT_NAMES):
        hit = sorted((r for r in margin_rows if r["missed"][k]), key=lambda r: -abs(r["misses"][k]))
        if hit:
            parts.append(f"{name}: {len(hit)} of {n} ({_named([r['var'] for r in hit])})")
        else:
            clean.append(name)
    if not parts:
        text = f"none of {n} variables"
    else:
        text = "; ".join(parts + ([f"{', '.join(clean)}: none"] if clean else []))
    lines = [(f"moments off by > {tolerance:g}", text + " (mean and sd in units of the target sd)")]
    unmet = [f"{name} of {r['var']} {'undefined' if np.isnan(r['target_moments'][k]) else 'infinite'}"
             for r in margin_rows for k, name in enumerate(qstats.MOMENT_NAMES)
             if not np.isfinite(r["target_moments"][k])]
    if unmet:
        lines.append(("targets out of reach", _named(unmet)))
    return lines


def _pairs(run, achieved):
    n = run.corr.shape[0]
    rows, cols = np.tril_indices(n, -1)
    diff = achieved[rows, cols] - run.corr[rows, cols]
    order = np.argsort(-np.abs(diff), kind="stable")[:N_LISTED_PAIRS]
    # Differences that round to 0.0000 are not listed.
    return [(int(cols[k]), int(rows[k]), run.corr[rows[k], cols[k]], achieved[rows[k], cols[k]], diff[k])
            for k in order if abs(diff[k]) >= 5e-5]


def _summary(run, margin_rows, corr_err, tolerance):
    n_scen, n_vars = run.scenarios.shape
    lines = [("scenarios", f"{n_scen} for {n_vars} variables"
              + ("" if run.weights is None else ", with given probabilities"))]
    result = run.result
    if result is not None:
        lines.append(("converged", "yes" if result.converged else f"no (after {result.trials_run} trials)"))
    corr_bound = _corr_bound(run)
    over = [r["var"] for r in _worst_first(margin_rows) if r["over"]]
    lines.append(("within bounds",
                  (f"margins: all {n_vars}" if not over else
                   f"margins: {len(over)} of {n_vars} not ({_named(over)})")
                  + ("; correlations: yes" if corr_err <= corr_bound else
                     f"; correlations: no (bound {corr_bound:g})")))
    lines += _moment_lines(margin_rows, tolerance)
    if result is not None:
        lines.append(("program's final errors",
                      f"marginal {result.margin_error:g}, correlations {result.corr_error:g} (target units)"))
        lines.append(("seed", str(result.seed)))
    avg = sum(r["error"] for r in margin_rows) / len(margin_rows)
    lines.append(("errors measured here", f"marginal {avg:.6g} (average), correlations {corr_err:.6g}"))
    lines.append(("source", run.source))
    return lines


def _text(run, summary, margin_rows, pairs, corr_err, tolerance):
    out = []
    for key, value in summary:
        out.append(f"{key + ':':<24}{value}")
    out.append("")
    out.append("Margins: target and achieved moments (probability-weighted); error as the program measures it;")
    out.append("KS = largest distance between the scenarios' CDF and the target CDF")
    wv = max([4] + [len(r["var"]) for r in margin_rows]) + 1
    wt = max([23] + [len(r["target"]) for r in margin_rows]) + 1
    out.append(f"{'var':<{wv}}{'margin':<{wt}}{'':<10}{'mean':>11} {'sd':>11} {'skewness':>11} {'kurtosis':>11} "
               f"{'error':>11} {'KS':>8}")
    out.append("(kurtosis: the plain fourth standardized moment, 3 for a normal; worst variables first)")
    for r in _worst_first(margin_rows):
        target = "".join(f"{target_text(v):>11} " for v in r["target_moments"])
        achieved = "".join(f"{number_text(v):>11}{'!' if hit else ' '}" for v, hit in zip(r["achieved"], r["missed"]))
        flag = "*" if r["over"] else " "
        ks = "" if r["ks"] is None else f"{r['ks']:.4f}"
        out.append(f"{r['var']:<{wv}}{r['target']:<{wt}}{'target':<10}{target}")
        out.append(f"{'':<{wv + wt}}{'achieved':<10}{achieved}{r['error']:>11.4g}{flag}{ks:>9}")
    out.append(f"(* error above the margin's bound; ! moment off its target by more than {tolerance:g}, "
               "the mean and sd in units of the target sd)")
    out.append("")
    out.append(f"Correlations: root mean square difference {corr_err:.6g}; largest differences:")
    out.append(f"{'pair':<12}{'target':>10}{'achieved':>10}{'diff':>10}")
    for i, j, t, a, d in pairs:
        out.append(f"{f'{run.names[i]}-{run.names[j]}':<12}{_fixed(t):>10}{_fixed(a):>10}{_fixed(d, '+'):>10}")
    if not pairs:
        out.append("(every difference is below 0.00005)")
    return "\n".join(out) + "\n"


def _fixed(v, sign=""):
    """Four decimals, without a sign on what rounds to zero."""
    if abs(v) < 5e-5:
        v = 0.0
    return f"{v:{sign}.4f}" if v != 0 else "0.0000"


def number_text(v):
    if not np.isfinite(v):
        return str(v)
    return "0" if abs(v) < 5e-12 else f"{v:.5g}"


def target_text(v, infinity="inf"):
    """A target moment: infinite and undefined ones in words."""
    if np.isnan(v):
        return "undefined"
    if np.isinf(v):
        return infinity if v > 0 else "-" + infinity
    return number_text(v)


# Plots, drawn on Figure objects of their own: pyplot's state (its backend,
# its current figure) is left as the caller has it.


def figure_data(fig):
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=96)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


def _tick_font(n):
    """Font size of the heatmaps' variable labels: every label shown, each
    in the room of its row."""
    return 9 if n <= 8 else 8 if n <= 16 else 7 if n <= 28 else 6


def _colorbar_format(limit):
    """Tick labels of a colour bar up to ``limit``: three significant
    digits, so that -0.0005 reads so and not as 0 or -0.000."""
    from matplotlib.ticker import FuncFormatter

    return FuncFormatter(lambda v, _: "0" if abs(v) < limit * 1e-9 else f"{v:.3g}")


def _heatmaps(run, achieved):
    from matplotlib.figure import Figure

    n = run.corr.shape[0]
    diff = achieved - run.corr
    # Up to 12 variables the three panels stand side by side; beyond, one
    # above the other, each wide enough for a label per row.
    stacked = n > 12
    size = min(4.2, 2.4 + 0.25 * n) if not stacked else min(8.0, 2.0 + 0.15 * n)
    if stacked:
        fig = Figure(figsize=(size + 1.6, 3 * (size + 0.6)), layout="constrained")
        axes = fig.subplots(3, 1)
    else:
        fig = Figure(figsize=(3 * (size + 1.1), size + 0.7), layout="constrained")
        axes = fig.subplots(1, 3)
    # Differences within the bound stay pale: the colours show what matters.
    limit = max(float(np.max(np.abs(diff))), 2 * _corr_bound(run))
    panels = [("target correlations", run.corr, 1.0), ("achieved correlations", achieved, 1.0),
              ("achieved minus target", diff, limit)]
    labels = run.names
    font = _tick_font(n)
    for ax, (title, m, lim) in zip(axes, panels):
        image = ax.imshow(m, cmap="RdBu_r", vmin=-lim, vmax=lim)
        ax.set_title(title, fontsize=11)
        step = max(1, math.ceil(n / 40))
        ax.set_xticks(range(0, n, step), labels[::step], fontsize=font, rotation=90 if n > 6 else 0)
        ax.set_yticks(range(0, n, step), labels[::step], fontsize=font)
        if n <= 10:
            for i in range(n):
                for j in range(n):
                    digits = 2 if lim == 1.0 else max(3, 1 - math.floor(math.log10(lim)))
                    value = 0.0 if abs(m[i, j]) < 0.5 * 10**-digits else m[i, j]
                    text = f"{value:.{digits}f}"
                    ax.text(j, i, text, ha="center", va="center", fontsize=7 if n > 6 else 8,
                            color="white" if abs(value) > 0.6 * lim else "black")
        bar = fig.colorbar(image, ax=ax, fraction=0.046, pad=0.03, format=_colorbar_format(lim))
        bar.ax.tick_params(labelsize=8)
    return figure_data(fig)


# Panel titles of margins above their bound, and of those with a moment off.
_OVER_COLOR = "#B22222"
_MISS_COLOR = "#8A6D00"


def _margin_plots(run, margin_rows):
    fig = _margin_figure(run, margin_rows)
    return None if fig is None else figure_data(fig)


def _margin_figure(run, margin_rows):
    """A panel per variable of ``margin_rows``, in that order, its title
    coloured as the table marks it; None for none."""
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    n = len(margin_rows)
    if n == 0:
        return None
    cols = min(4, n)
    rows = math.ceil(n / cols)
    fig = Figure(figsize=(3.8 * cols, 3.0 * rows + 0.2), layout="constrained")
    axes = fig.subplots(rows, cols, squeeze=False)
    weights = qstats.scenario_weights(run.scenarios.shape[0], run.weights)
    for k, row in enumerate(margin_rows):
        j = row["index"]
        margin = run.margins[j]
        ax = axes[k // cols][k % cols]
        x = run.scenarios[:, j]
        _plot_margin(ax, margin, x, weights)
        color = _OVER_COLOR if row["over"] else _MISS_COLOR if np.any(row["missed"]) else "black"
        ax.set_title(textwrap.fill(f"{run.names[j]}: {describe(margin)}", 48), fontsize=9, color=color)
        ax.tick_params(labelsize=8)
        # Few x ticks: labels such as -0.025 stay apart in a narrow panel.
        ax.xaxis.set_major_locator(MaxNLocator(5))
    for k in range(n, rows * cols):
        axes[k // cols][k % cols].axis("off")
    return fig


_SCEN_COLOR = "#4C72B0"
_TARGET_COLOR = "#C44E52"


def _plot_margin(ax, margin, x, weights):
    if isinstance(margin, Discrete):
        dist = margin.distribution()
        points = np.array(dist.xk)
        target = dist.pk
        snapped = qstats.snap_to_points(x)
        mass = np.array([weights[snapped == p].sum() for p in points])
        width = 0.07
        ax.bar(points - width / 2, mass, width, color=_SCEN_COLOR, label="scenarios")
        ax.bar(points + width / 2, target, width, color=_TARGET_COLOR, label="target")
        ax.set_ylabel("probability", fontsize=8)
    elif isinstance(margin, Empirical):
        _step_cdf(ax, x, weights, _SCEN_COLOR, "scenarios")
        sample = margin.sample
        if margin.source is not None:
            grid = np.linspace(min(sample[0], x.min()), max(sample[-1], x.max()), 400)
            ax.plot(grid, margin.source.cdf(grid), color=_TARGET_COLOR, lw=1.5, label="target CDF")
        else:
            _step_cdf(ax, sample, np.full(sample.size, 1 / sample.size), _TARGET_COLOR, "target sample")
        ax.set_ylabel("CDF", fontsize=8)
    else:
        bins = min(40, max(8, int(np.sqrt(len(x)) * 1.5)))
        ax.hist(x, bins=bins, weights=weights, density=True, color=_SCEN_COLOR, alpha=0.75, label="scenarios")
        if is_continuous(margin):
            dist = margin.distribution()
            lo, hi = dist.ppf(0.0005), dist.ppf(0.9995)
            lo, hi = min(lo, x.min()), max(hi, x.max())
            grid = np.linspace(lo, hi, 400)
            ax.plot(grid, dist.pdf(grid), color=_TARGET_COLOR, lw=1.8, label="target density")
        else:
            # No density is given: the target mean and mean +- sd are marked
            # (the title holds all four targets).
            mean, sd = margin.target_moments()[:2]
            ax.axvline(mean, color=_TARGET_COLOR, lw=1.8, label="target mean")
            ax.axvline(mean - sd, color=_TARGET_COLOR, lw=1, ls="--", label="target mean \u00b1 sd")
            ax.axvline(mean + sd, color=_TARGET_COLOR, lw=1, ls="--")
        ax.set_ylabel("density", fontsize=8)
    ax.legend(fontsize=7, loc="best", frameon=False)


def _step_cdf(ax, x, weights, color, label):
    order = np.argsort(x, kind="stable")
    xs = x[order]
    cum = np.cumsum(weights[order])
    ax.step(np.r_[xs[0], xs], np.r_[0.0, cum], where="post", color=color, lw=1.5, label=label)


def _scatter_matrix(run):
    fig = _scatter_figure(run)
    return None if fig is None else figure_data(fig)


def _fit_left_and_bottom(fig, axes, pad=4.0):
    """Moves the grid's left and bottom edges in until the labels of its
    first column and last row lie on the canvas, ``pad`` pixels in: a
    fixed layout would cut off a long name or wide tick labels."""
    fig.draw_without_rendering()
    width, height = fig.bbox.width, fig.bbox.height
    x0 = min(ax.get_tightbbox().x0 for ax in axes[:, 0])
    y0 = min(ax.get_tightbbox().y0 for ax in axes[-1, :])
    params = fig.subplotpars
    fig.subplots_adjust(left=params.left + max(0.0, pad - x0) / width,
                        bottom=params.bottom + max(0.0, pad - y0) / height)


def _scatter_figure(run):
    from matplotlib.figure import Figure
    from matplotlib.ticker import MaxNLocator

    k = min(N_SCATTER, run.scenarios.shape[1])
    if k < 2:
        return None
    x = run.scenarios[:, :k]
    weights = run.weights
    sizes = 12 if weights is None else 12 * weights / weights.mean()
    # A fixed layout: constrained layout costs seconds on this many axes.
    fig = Figure(figsize=(1.9 * k + 0.5, 1.9 * k + 0.4))
    axes = fig.subplots(k, k, sharex="col")
    fig.subplots_adjust(left=0.07, right=0.98, bottom=0.07, top=0.98, wspace=0.08, hspace=0.08)
    for i in range(k):
        for j in range(k):
            ax = axes[i][j]
            ax.tick_params(labelsize=6, labelleft=j == 0 and i != 0, labelbottom=i == k - 1)
            ax.xaxis.set_major_locator(MaxNLocator(3))
            ax.yaxis.set_major_locator(MaxNLocator(3))
            if i == j:
                ax.hist(x[:, i], bins=20, weights=weights, color=_SCEN_COLOR, alpha=0.75)
            else:
                ax.scatter(x[:, j], x[:, i], s=sizes, color=_SCEN_COLOR, alpha=0.5, linewidths=0)
            if i == k - 1:
                ax.set_xlabel(run.names[j], fontsize=9)
            if j == 0:
                ax.set_ylabel(run.names[i], fontsize=9)
    fig.align_ylabels(axes[:, 0])
    _fit_left_and_bottom(fig, axes)
    return fig


REPORT_CSS = """
body { font-family: system-ui, -apple-system, "Segoe UI", Helvetica, Arial, sans-serif; margin: 24px auto;
       max-width: 1200px; color: #222; padding: 0 16px; }
h1 { font-size: 1.5em; margin-bottom: 4px; } h2 { font-size: 1.15em; margin-top: 28px;
     border-bottom: 1px solid #ddd; padding-bottom: 4px; }
table { border-collapse: collapse; font-size: 0.88em; }
th, td { padding: 3px 9px; border-bottom: 1px solid #eee; }
th { background: #f4f4f4; text-align: center; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
td.bad { background: #fbe3e4; } td.good { background: #e6f4ea; }
td.num { white-space: nowrap; } td.na { color: #777; font-style: italic; }
.miss { background: #ffe9a8; box-shadow: inset 0 -2px 0 #d9a400; }
p.nav { margin: 2px 0 10px; font-size: 0.9em; } details { margin: 8px 0; }
summary, td.fold label { cursor: pointer; color: #1f4e9a; } td.fold label::before { content: "\\25B8  "; }
input.fold { display: none; } input.fold:not(:checked) + div tbody.more { display: none; }
input.fold:checked + div td.fold label::before { content: "\\25BE  "; }
table.summary td:first-child { color: #555; padding-right: 18px; white-space: nowrap; }
table.margins td, table.margins th { padding: 3px 6px; } table.margins td:nth-child(2) { min-width: 11em; }
div.wide { overflow-x: auto; }
code { font-size: 0.9em; background: #f4f4f4; padding: 1px 4px; word-break: break-all; }
img { max-width: 100%; } p.note { color: #555; font-size: 0.85em; }
"""


def fold_switch(key):
    """The hidden switch before a table whose rows beyond a fold row are
    folded (in a body of their own, so that the columns line up)."""
    return f"<input type='checkbox' id='more-{key}' class='fold'>"


def fold_row(key, columns, text):
    """The row that unfolds the rest of a table: it ends the open body and
    starts the folded one."""
    return (f"<tr><td colspan='{columns}' class='fold'><label for='more-{key}'>{html.escape(text)}</label></td></tr>"
            "</tbody><tbody class='more'>")


def _margin_table(rows, tolerance):
    """The margins table: the first ``N_OPEN`` rows open, the others in a
    body of the same table (so that the columns line up) that the row
    between them unfolds."""
    e = html.escape
    parts = [fold_switch("margins") if len(rows) > N_OPEN else "",
             "<div class='wide'><table class='margins'><thead><tr><th rowspan='2'>var</th>"
             "<th rowspan='2'>target</th>"]
    for name in qstats.MOMENT_NAMES:
        parts.append(f"<th colspan='2'>{name}</th>")
    parts.append("<th rowspan='2'>error</th><th rowspan='2'>bound</th><th rowspan='2'>KS distance</th></tr><tr>")
    parts.append("<th>target</th><th>achieved</th>" * 4 + "</tr></thead><tbody>")
    for k, r in enumerate(rows):
        if k == N_OPEN:
            parts.append(fold_row("margins", 13, f"{len(rows) - N_OPEN} more variables, further down the order"))
        parts.append(f"<tr><td>{e(r['var'])}</td><td>{e(r['target'])}</td>")
        for name, t, a, miss, hit in zip(qstats.MOMENT_NAMES, r["target_moments"], r["achieved"], r["misses"],
                                         r["missed"]):
            if np.isfinite(t):
                parts.append(f"<td class='num'>{number_text(t)}</td>")
            else:
                parts.append(f"<td class='num na' title='no scenarios meet an {target_text(t, 'infinite')} "
                             f"{name}'>{target_text(t, '&infin;')}</td>")
            if hit:
                parts.append(f"<td class='num miss' title='off by {miss:+.3g} (tolerance {tolerance:g})'>"
                             f"{number_text(a)}</td>")
            else:
                parts.append(f"<td class='num'>{number_text(a)}</td>")
        status = "bad" if r["over"] else "good"
        ks = "" if r["ks"] is None else f"{r['ks']:.4f}"
        parts.append(f"<td class='num {status}'>{r['error']:.4g}</td><td class='num'>{r['bound']:g}</td>"
                     f"<td class='num'>{ks}</td></tr>")
    parts.append("</tbody></table></div>")
    return "".join(parts)


def _html(run, summary, margin_rows, pairs, corr_err, images, title, tolerance):
    e = html.escape
    parts = [f"<!DOCTYPE html><html><head><meta charset='utf-8'><title>{e(title)}</title>",
             f"<style>{REPORT_CSS}</style></head><body>", f"<h1>{e(title)}</h1>",
             "<p class='nav'><a href='#margins'>Margins</a> &middot; <a href='#correlations'>Correlations</a> "
             "&middot; <a href='#distributions'>Distributions</a>"
             + (" &middot; <a href='#scatter'>Scatter matrix</a>" if images.get("scatter") else "") + "</p>",
             "<table class='summary'>"]
    for key, value in summary:
        cell = f"<code>{e(value)}</code>" if key == "source" else e(value)
        parts.append(f"<tr><td>{e(key)}</td><td>{cell}</td></tr>")
    parts.append("</table>")

    ordered = _worst_first(margin_rows)
    parts.append("<h2 id='margins'>Margins</h2>")
    parts.append(_margin_table(ordered, tolerance))
    parts.append("<p class='note'>Worst variables first: those above their error bound (red), then those with "
                 f"the most moments off their target by more than {tolerance:g} (<span class='miss'>marked</span>; "
                 "mean and sd in units of the target sd, skewness and kurtosis absolute). Achieved moments are "
                 "probability-weighted; kurtosis is the plain fourth standardized moment (3 for a normal). A "
                 "distribution's target moments are its own; an infinite or undefined one no scenarios can meet. "
                 "The error is the program's own measure, in its bound's units: for moments margins the root "
                 "mean square moment deviation of the values standardized by the target mean and sd, for "
                 "distribution margins the root mean square distance between the target CDF at the "
                 "scenarios and their rank probabilities. The KS distance is the largest distance between the "
                 "scenarios' CDF and the target CDF.</p>")

    parts.append(f"<h2 id='correlations'>Correlations</h2><p>Root mean square difference over the pairs: "
                 f"<b>{corr_err:.6g}</b></p>")
    parts.append(f"<img alt='correlation heatmaps' src='data:image/png;base64,{images['heatmaps']}'>")
    parts.append("<p>Largest differences:</p><table><tr><th>pair</th><th>target</th><th>achieved</th>"
                 "<th>difference</th></tr>")
    for i, j, t, a, d in pairs:
        parts.append(f"<tr><td>{e(run.names[i])} &ndash; {e(run.names[j])}</td><td class='num'>{_fixed(t)}</td>"
                     f"<td class='num'>{_fixed(a)}</td><td class='num'>{_fixed(d, '+')}</td></tr>")
    if not pairs:
        parts.append("<tr><td colspan='4'>every difference is below 0.00005</td></tr>")
    parts.append("</table>")

    parts.append("<h2 id='distributions'>Distributions</h2>")
    parts.append(f"<img alt='margins' src='data:image/png;base64,{images['margins']}'>")
    if images.get("margins_folded"):
        parts.append(f"<details><summary>{len(margin_rows) - N_OPEN} more variables</summary>"
                     f"<img alt='margins, further down the order' "
                     f"src='data:image/png;base64,{images['margins_folded']}'></details>")
    if images.get("scatter"):
        shown = min(N_SCATTER, run.scenarios.shape[1])
        parts.append(f"<h2 id='scatter'>Scatter matrix ({e(run.names[0])} to {e(run.names[shown - 1])})</h2>")
        parts.append(f"<img alt='scatter matrix' src='data:image/png;base64,{images['scatter']}'>")
    parts.append("</body></html>\n")
    return "".join(parts)


def report(result_or_dir: Any, path: Any = None, *, scenarios_file: str = files.OUTPUT_FILE,
           probabilities_file: Optional[str] = None, data_file: Optional[str] = None,
           margin_bound: Optional[float] = None, corr_bound: Optional[float] = None,
           title: Optional[str] = None, moment_tolerance: float = qstats.MOMENT_TOLERANCE) -> str:
    """The HTML report of a run: without ``path`` returned as a string;
    with ``path`` written there, and its tables returned as text. Nothing
    is written unless a path is given.

    ``result_or_dir`` is a Result, or a directory that holds the target
    files and the output file (``scenarios_file``), optionally a
    probabilities file, or with ``data_file`` the historical data of a
    replication instead of the target files. ``margin_bound`` and
    ``corr_bound`` are the error bounds of the run (the program's defaults
    when not given). A moment that misses its target by more than
    ``moment_tolerance`` is marked, apart from the margin's own bound: the
    mean and sd in units of the target sd, skewness and kurtosis absolute.
    """
    if isinstance(result_or_dir, Result):
        run = _from_result(result_or_dir)
    else:
        run = _from_directory(os.fspath(result_or_dir), scenarios_file, probabilities_file, data_file,
                              margin_bound, corr_bound)
    achieved = qstats.weighted_corr(run.scenarios, run.weights)
    corr_err = qstats.corr_error(achieved, run.corr)
    tolerance = qstats.check_tolerance(moment_tolerance)
    margin_rows = _margin_rows(run, tolerance)
    pairs = _pairs(run, achieved)
    summary = _summary(run, margin_rows, corr_err, tolerance)
    ordered = _worst_first(margin_rows)
    images = {"heatmaps": _heatmaps(run, achieved), "margins": _margin_plots(run, ordered[:N_OPEN]),
              "margins_folded": _margin_plots(run, ordered[N_OPEN:]), "scatter": _scatter_matrix(run)}
    title = title or "qelgen scenarios"
    page = _html(run, summary, margin_rows, pairs, corr_err, images, title, tolerance)
    if path is None:
        return page
    with open(path, "w", encoding="utf-8") as f:
        f.write(page)
    return _text(run, summary, margin_rows, pairs, corr_err, tolerance)
