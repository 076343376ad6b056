(function(){var e=document.querySelector(__SEL__);return !!(e&&(e.offsetWidth||e.offsetHeight||e.getClientRects().length));})()
