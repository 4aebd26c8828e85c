# Figures of examples/coordination.yaml (scripts/examples.sh runs it first):
#   docs/img/coordination_change.svg        change of x, u and lambda per pass, log scale
#   docs/img/coordination_trajectories.svg  the last pass beside the centralised optimum
set datafile separator ","
set terminal svg size 760,420 dynamic font "sans,11" background rgb "white"
set key top right
set grid

set output "docs/img/coordination_change.svg"
set title "blocksim coordinate examples/coordination.yaml: change per pass"
set xlabel "pass"
set ylabel "largest change from the pass before"
set logscale y
set format y "10^{%L}"
plot "examples/output/coordination_history.csv" every ::2 using 1:2 with linespoints pt 7 ps 0.5 title "x", \
     "" every ::2 using 1:3 with linespoints pt 5 ps 0.5 title "u", \
     "" every ::2 using 1:4 with linespoints pt 9 ps 0.5 title "lambda"
unset logscale y
set format y "%g"

set output "docs/img/coordination_trajectories.svg"
set terminal svg size 760,640 dynamic font "sans,11" background rgb "white"
set multiplot layout 2,1 title "last pass (lines) and the centralised optimum (points)"
set title ""
set xlabel "k"
set ylabel "x"
set key outside right
plot for [i=0:5] "examples/output/coordination.csv" using 1:(column(i+2)) with lines lc i+1 title sprintf("x[%d]", i), \
     for [i=0:5] "examples/output/coordination_centralised.csv" using 1:(column(i+2)) with points pt 6 ps 0.6 lc i+1 notitle
set ylabel "u"
plot for [i=0:2] "examples/output/coordination.csv" using 1:(column(i+8)) with lines lc i+1 title sprintf("u[%d]", i), \
     for [i=0:2] "examples/output/coordination_centralised.csv" using 1:(column(i+8)) with points pt 6 ps 0.6 lc i+1 notitle
unset multiplot
