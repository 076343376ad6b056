(function(){var e=__FIND__(__SEL__);return !!(e&&(e.offsetWidth||e.offsetHeight||e.getClientRects().length));})()
