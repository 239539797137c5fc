"""The two pictures of bench/RESULTS.md, as SVG drawn with Debian's python3-matplotlib.

    routes_chart(guests, floor, path)   a whole run's seconds per route and guest,
                                        against the wire floor
    exchange_chart(samples, path)       the distribution of one exchange on the pty
                                        for each program
Both are written so that the same figures give the same file: no date, a fixed
hash salt for the SVG's ids.
"""
import statistics

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend comes first)

plt.rcParams["svg.hashsalt"] = "zuvo-test"
plt.rcParams["font.size"] = 10
NO_DATE = {"Date": None}


def routes_chart(guests, floor, path):
    """guests: [(guest name, [(route label, [seconds, ...]), ...]), ...]"""
    labels = [label for label, _ in guests[0][1]]
    width = 0.8 / len(labels)
    figure, axes = plt.subplots(figsize=(8, 4.2))
    for k, label in enumerate(labels):
        medians, lows, highs = [], [], []
        for _, routes in guests:
            seconds = dict(routes)[label]
            middle = statistics.median(seconds)
            medians.append(middle)
            lows.append(middle - min(seconds))
            highs.append(max(seconds) - middle)
        places = [g + (k - (len(labels) - 1) / 2) * width for g in range(len(guests))]
        bars = axes.bar(places, medians, width * 0.92, yerr=[lows, highs], capsize=3,
                        label=label)
        for bar, middle, high in zip(bars, medians, highs):
            axes.annotate("%.2f s\n%.1f x" % (middle, middle / floor),
                          (bar.get_x() + bar.get_width() / 2, middle + high),
                          xytext=(0, 4), textcoords="offset points", ha="center",
                          va="bottom", fontsize=7)
    axes.axhline(floor, color="black", linestyle="--", linewidth=1)
    axes.annotate("wire floor %.1f ms" % (floor * 1e3), (len(guests) - 0.55, floor),
                  xytext=(0, 3), textcoords="offset points", ha="right", fontsize=8)
    axes.set_xticks(range(len(guests)), [name for name, _ in guests])
    axes.set_ylabel("whole run, seconds (median; whiskers: min to max)")
    axes.set_title("zuvo-test's whole run at the line's pace, per route, in QEMU guests")
    axes.set_ylim(0, max(max(max(s) for _, s in routes) for _, routes in guests) * 1.35)
    axes.legend(loc="upper left", fontsize=8)
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata=NO_DATE)
    plt.close(figure)


def exchange_chart(samples, path):
    """samples: [(program label, [seconds per exchange, ...]), ...]"""
    figure, axes = plt.subplots(figsize=(8, 4.2))
    every = [s * 1e6 for _, values in samples for s in values]
    low = min(every)
    high = sorted(every)[int(0.995 * (len(every) - 1))]
    # The trace stamps whole microseconds: bins of whole microseconds each, with
    # their edges between them, so that no bin gets one value more than its
    # neighbours.
    step = max(1, round((high - low) / 70))
    edges = [round(low) - 0.5 + step * k for k in range(int((high - low) / step) + 2)]
    for label, values in samples:
        micro = [s * 1e6 for s in values]
        middle = statistics.median(micro)
        shown = axes.hist(micro, bins=edges, histtype="step", linewidth=1.5,
                          label="%s: median %.0f us (%d exchanges)" % (label, middle, len(micro)))
        axes.axvline(middle, color=shown[2][0].get_edgecolor(), linestyle=":", linewidth=1)
    axes.set_xlabel("one exchange as the device sees it: query request to the next, "
                    "microseconds (up to the 99.5th percentile)")
    axes.set_ylabel("exchanges")
    axes.set_title("One exchange on a pseudo-terminal against zuvo-sim")
    axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata=NO_DATE)
    plt.close(figure)
