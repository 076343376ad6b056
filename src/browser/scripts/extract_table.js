(function(){var sel=__SEL__;var t=sel!==null?__FIND__(sel):document.querySelector('table');if(!t)return null;
function txt(el){return (el.textContent||'').replace(/\s+/g,' ').trim();}
var heads=Array.prototype.map.call(t.querySelectorAll('thead th,thead td'),txt);
var rows=[];Array.prototype.forEach.call(t.querySelectorAll('tr'),function(tr){if(tr.closest('thead'))return;
var cells=Array.prototype.map.call(tr.querySelectorAll('td,th'),txt);if(cells.length)rows.push(cells);});
if(!heads.length&&rows.length>1)heads=rows.shift();
var objects=[];if(heads.length){objects=rows.map(function(r){var o={};heads.forEach(function(h,i){if(i<r.length)o[h===''?'col'+i:h]=r[i];});return o;});}
return {headers:heads,rows:rows,objects:objects};})()
