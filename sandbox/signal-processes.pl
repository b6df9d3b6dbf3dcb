#!/usr/bin/perl
# SPDX-License-Identifier: Apache-2.0
# Usage: signal-processes.pl SIGNAL STATE RUN
#
# Sends SIGNAL (a name such as TERM or KILL, or 0 to look only) to each
# process of ours that belongs to the sandbox whose storage folder is STATE
# and whose run folder is RUN (either may be ""): podman, conmon or the
# pause process ("podman pause" for podman 3, catatonit later), with RUN as
# its XDG_RUNTIME_DIR or either folder in its command line. Prints the
# number of each process found.
#
# A process's number is free for another process the moment it is reaped,
# so each one is first held by a pidfd and then checked again: what the
# check saw is then the held process, and the signal goes through the pidfd
# to that process, never to another that took its number meanwhile.
use strict;
use warnings;
use Config;
use POSIX ();

# Linux's numbers for these two, the same on every architecture that came
# after them into the shared table.
use constant { PIDFD_OPEN => 434, PIDFD_SEND_SIGNAL => 424 };

my ($name, $storage, $run) = @ARGV;
die "usage: signal-processes.pl SIGNAL STATE RUN\n" unless defined $run && @ARGV == 3;

my %number;
@number{ split ' ', $Config{sig_name} } = split ' ', $Config{sig_num};
my $signal = $name eq '0' ? 0 : $number{$name};
die "signal-processes.pl: no signal named $name\n" unless defined $signal;

sub contents {
    my ($path) = @_;
    open(my $file, '<', $path) or return '';
    local $/;
    my $text = <$file>;
    close $file;
    return $text // '';
}

# Whether process $pid is ours and one of the sandbox's.
sub of_sandbox {
    my ($pid) = @_;
    my @about = stat "/proc/$pid" or return 0;
    return 0 unless $about[4] == $>;
    my $comm = contents("/proc/$pid/comm");
    chomp $comm;
    return 0 unless $comm =~ /\A(?:podman|podman pause|conmon|catatonit)\z/;
    if ($run ne '') {
        return 1 if grep { $_ eq "XDG_RUNTIME_DIR=$run" } split /\0/, contents("/proc/$pid/environ");
    }
    my $cmdline = contents("/proc/$pid/cmdline");
    for my $folder (grep { $_ ne '' } $storage, $run) {
        return 1 if index($cmdline, "$folder/") >= 0;
    }
    return 0;
}

opendir(my $proc, '/proc') or die "signal-processes.pl: cannot read /proc: $!\n";
my @pids = sort { $a <=> $b } grep { /\A[0-9]+\z/ } readdir $proc;
closedir $proc;

for my $pid (@pids) {
    next unless of_sandbox($pid);
    if ($signal == 0) {
        print "$pid\n";
        next;
    }
    my $held = syscall(PIDFD_OPEN, $pid + 0, 0);
    if ($held < 0) {
        next if $!{ESRCH};
        die "signal-processes.pl: cannot hold process $pid (pidfd_open): $!\n";
    }
    if (of_sandbox($pid)) {
        if (syscall(PIDFD_SEND_SIGNAL, $held, $signal, 0, 0) == 0) {
            print "$pid\n";
        } elsif (!$!{ESRCH}) {
            my $why = "$!";
            POSIX::close($held);
            die "signal-processes.pl: cannot signal process $pid (pidfd_send_signal): $why\n";
        }
    }
    POSIX::close($held);
}
