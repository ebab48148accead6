# Aggregate throughput and p99 latency against the number of client
# processes, from the data secmodule_clients_bench writes with --plot-data
# (scripts/bench.sh --plot copies it to docs/clients.dat). Each point is the
# median of the repetitions, its bar the lowest and highest.
# Run from the repository root: gnuplot bench/clients.gp
set terminal pngcairo size 1100,480 noenhanced
set output "docs/clients.png"
set multiplot layout 1,2 title "Client processes on one soft token (each its own module and connection)"
set logscale x 2
set xrange [0.7:400]
set xlabel "client processes"
set grid
set key right bottom
set title "aggregate throughput"
set ylabel "small calls per second"
set y2label "64 KiB stream, MB/s"
set ytics nomirror
set y2tics
plot "docs/clients.dat" using 1:2:3:4 with yerrorlines title "small calls (SM_GetSecModuleStatus)", \
     "" using 1:8:9:10 axes x1y2 with yerrorlines dashtype 2 title "64 KiB SM_EncryptUpdate (right)"
unset y2label
unset y2tics
set ytics mirror
set key left top
set title "p99 latency per call"
set ylabel "microseconds"
set logscale y 10
plot "docs/clients.dat" using 1:5:6:7 with yerrorlines title "small calls", \
     "" using 1:11:12:13 with yerrorlines dashtype 2 title "64 KiB SM_EncryptUpdate"
unset multiplot
