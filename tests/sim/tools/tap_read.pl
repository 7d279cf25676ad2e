#!/usr/bin/perl
# Reads a TAP file with TAP::Parser (what prove uses) and prints what it
# understood, one line per test point, in the form tap_read.py prints for
# tap.py, so that the tests can hold both readers to the same reading:
#   ok 3 todo=0 skip=0 | DESCRIPTION
#     yaml {"key":"value",...}        (the diagnostics below it, every value a string)
#   plan 1..N
#   parse error: MESSAGE              (one per error)
use strict;
use warnings;
use TAP::Parser;
use JSON::PP;

binmode STDOUT, ':raw';
my $file = shift or die "usage: tap_read.pl FILE\n";
open my $in, '<:raw', $file or die "cannot read $file: $!\n";
my $tap = do { local $/; <$in> };
my $parser = TAP::Parser->new({ tap => $tap });
my $json = JSON::PP->new->canonical->utf8(0);

sub strings {
  my ($v) = @_;
  return [ map { strings($_) } @$v ] if ref $v eq 'ARRAY';
  return { map { $_ => strings($v->{$_}) } keys %$v } if ref $v eq 'HASH';
  return defined $v ? "$v" : undef;
}

while (my $r = $parser->next) {
  if ($r->is_test) {
    (my $d = $r->description) =~ s/^-\s*//;
    printf "%s %d todo=%d skip=%d | %s\n", ($r->is_actual_ok ? 'ok' : 'not ok'), $r->number,
      ($r->has_todo ? 1 : 0), ($r->has_skip ? 1 : 0), $d;
  } elsif ($r->is_yaml) {
    print '  yaml ', $json->encode(strings($r->data)), "\n";
  } elsif ($r->is_plan) {
    print 'plan ', $r->as_string, "\n";
  }
}
print "parse error: $_\n" for $parser->parse_errors;
