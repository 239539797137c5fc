"""The pictures of bench/RESULTS.md, as SVG drawn with Debian's python3-matplotlib.

    guest_routes_chart(guests, floor, path)   a whole run's seconds per route and
                                        guest, zuvo-test beside the bare loop, against
                                        the wire floor
    guest_exchange_chart(guests, floor_us, path)   one exchange's distribution per
                                        route and guest, for both programs
    exchange_chart(samples, path)       the distribution of one exchange on the pty
                                        for each program
All are written so that the same figures give the same file: no date, a fixed
hash salt for the SVG's ids.
"""
import statistics

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend comes first)

plt.rcParams["svg.hashsalt"] = "zuvo-test"
plt.rcParams["font.size"] = 10
NO_DATE = {"Date": None}


def guest_routes_chart(guests, floor, path):
    """guests: [(guest name, [(route, zuvo-test's seconds, the bare loop's, ratio), ...]), ...]

    One pair of bars per route in each guest: zuvo-test's, and beside it the
    bare loop's, hatched, in the route's colour; the ratio within the boots above.
    """
    labels = [label for label, *_ in guests[0][1]]
    pair = 0.84 / len(labels)
    width = pair / 2
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    figure, axes = plt.subplots(figsize=(10, 4.6))
    top = 0
    for k, label in enumerate(labels):
        for side, hatch in ((0, None), (1, "////")):
            medians, lows, highs, places = [], [], [], []
            for g, (_, routes) in enumerate(guests):
                seconds = routes[k][1 + side]
                middle = statistics.median(seconds)
                medians.append(middle)
                lows.append(middle - min(seconds))
                highs.append(max(seconds) - middle)
                top = max(top, max(seconds))
                places.append(g + (k - (len(labels) - 1) / 2) * pair + (side - 0.5) * width)
            axes.bar(places, medians, width * 0.94, yerr=[lows, highs], capsize=2,
                     color=colours[k % len(colours)], alpha=0.45 if side else 1.0,
                     hatch=hatch, edgecolor=colours[k % len(colours)],
                     label=label if side == 0 else None, error_kw={"linewidth": 0.8})
        for g, (_, routes) in enumerate(guests):
            _, zuvo, bare, ratio = routes[k]
            place = g + (k - (len(labels) - 1) / 2) * pair
            axes.annotate("%.2f x" % ratio, (place, max(max(zuvo), max(bare))),
                          xytext=(0, 3), textcoords="offset points", ha="center",
                          va="bottom", fontsize=6.5, rotation=90)
    axes.axhline(floor, color="black", linestyle="--", linewidth=1)
    axes.annotate("wire floor %.1f ms" % (floor * 1e3), (len(guests) - 0.55, floor),
                  xytext=(0, 3), textcoords="offset points", ha="right", fontsize=8)
    axes.bar([0], [0], 0, color="grey", label="zuvo-test (solid)")
    axes.bar([0], [0], 0, color="grey", alpha=0.45, hatch="////", edgecolor="grey",
             label="bare loop (hatched)")
    axes.set_xticks(range(len(guests)), [name for name, _ in guests])
    axes.set_ylabel("whole run, seconds (median; whiskers: min to max)")
    axes.set_title("A whole run at the line's pace per route in QEMU guests: zuvo-test, the "
                   "bare loop beside it,\nand above each pair the ratio zuvo-test / bare loop "
                   "within a boot (median of the boots)", fontsize=9)
    axes.set_ylim(0, top * 1.45)
    axes.legend(loc="upper left", fontsize=7, ncol=2)
    figure.tight_layout()
    figure.savefig(path, format="svg", metadata=NO_DATE)
    plt.close(figure)


def guest_exchange_chart(guests, floor_us, path):
    """guests: [(guest name, [(route label, zuvo-test's figures, the bare loop's), ...]), ...]

    Each figures holds median, q1, q3, p1 and p99 of one exchange in
    microseconds: a box per program and route, whiskers from the 1st to the
    99th percentile.
    """
    figure, panels = plt.subplots(1, len(guests), figsize=(10, 4.4), sharey=True,
                                  squeeze=False)
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    for panel, (name, routes) in zip(panels[0], guests):
        stats, places, tints = [], [], []
        for k, (label, zuvo, bare) in enumerate(routes):
            for side, figures in ((0, zuvo), (1, bare)):
                stats.append({"med": figures["median"], "q1": figures["q1"],
                              "q3": figures["q3"], "whislo": figures["p1"],
                              "whishi": figures["p99"], "fliers": []})
                places.append(k + (side - 0.5) * 0.36)
                tints.append((colours[k % len(colours)], 0.45 if side else 1.0,
                              "////" if side else None))
        drawn = panel.bxp(stats, positions=places, widths=0.3, patch_artist=True,
                          showfliers=False, medianprops={"color": "black"})
        for box, (colour, alpha, hatch) in zip(drawn["boxes"], tints):
            box.set_facecolor(colour)
            box.set_alpha(alpha)
            box.set_hatch(hatch)
        panel.axhline(floor_us, color="black", linestyle="--", linewidth=1)
        panel.set_xticks(range(len(routes)), [label for label, *_ in routes], rotation=30,
                         ha="right", fontsize=8)
        panel.set_title(name, fontsize=9)
    panels[0][0].set_ylabel("one exchange as the far end sees it, us\n(box: middle half; "
                            "whiskers: 1st to 99th percentile)", fontsize=8)
    panels[0][0].annotate("wire %.0f us" % floor_us, (-0.5, floor_us), xytext=(2, 3),
                          textcoords="offset points", fontsize=7)
    panels[0][0].set_ylim(bottom=0)
    figure.suptitle("One exchange per route and guest: zuvo-test (solid) beside the bare loop "
                    "(hatched)", fontsize=9)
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
